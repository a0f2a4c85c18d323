# Writes OUTPUT, a C++ source that carries the report page's script (SCRIPT) and style (STYLE)
# as the constants REPORT_SCRIPT and REPORT_STYLE, so that the tool needs no file beside it.
foreach(asset SCRIPT STYLE)
  file(READ "${${asset}}" text_${asset})
  string(FIND "${text_${asset}}" ")asset\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${${asset}} contains the raw string end )asset\"")
  endif()
endforeach()
file(WRITE "${OUTPUT}.new"
  "// Made by embed_report_assets.cmake from report_script.js and report_style.css.\n"
  "#include \"report_page.hpp\"\n\n"
  "namespace quarn::tools::report {\n\n"
  "const std::string_view REPORT_SCRIPT = R\"asset(${text_SCRIPT})asset\";\n\n"
  "const std::string_view REPORT_STYLE = R\"asset(${text_STYLE})asset\";\n\n"
  "}  // namespace quarn::tools::report\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
