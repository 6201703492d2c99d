// The desktop program whose context creation fails.
#include "shell/run.h"

int main(int argc, char** argv) {
  return shell::main_entry(argc, argv, []() -> std::expected<shell::Context, std::string> {
    return std::unexpected(std::string("version x: not MAJOR.MINOR.PATCH"));
  });
}
