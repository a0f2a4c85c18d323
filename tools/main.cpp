// `quarn`: the command-line tool for application packages.
//
// The process-level state lives here: the watch of the partial files being written, the thread
// that removes them on SIGINT, SIGTERM or SIGHUP, and the last resort for a failure that no code
// catches (an exception escaping a thread): one line on stderr, the partial files removed, exit 1.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "quarn/tools/commands.hpp"
#include "quarn/tools/interrupts.hpp"

namespace {

// Never destroyed: the interrupt thread and the last resort may use it while the process ends.
quarn::tools::PartialFileWatch* const partial_files = new quarn::tools::PartialFileWatch;

[[noreturn]] void last_resort() noexcept {
  const char* message = "quarn: internal error\n";
  std::string text;
  try {
    if (const auto failure = std::current_exception()) std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    message = "quarn: out of memory\n";
  } catch (const std::exception& error) {
    text = std::string("quarn: internal error: ") + error.what();
    for (char& c : text) c = (c == '\n' || c == '\r') ? ' ' : c;
    text += "\n";
    message = text.c_str();
  } catch (...) {
  }
  std::fputs(message, stderr);
  partial_files->remove_partial_files();
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(last_resort);
  quarn::tools::handle_interrupts(*partial_files);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const int code = quarn::tools::run_quarn(arguments, std::cout, std::cerr, partial_files);
  // What the commands print goes to the standard output: a failed write there is a failure too.
  if (!std::cout.flush()) {
    std::perror("quarn: cannot write the standard output");
    return 1;
  }
  return code;
}
