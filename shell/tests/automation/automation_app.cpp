// A small app built from the shell for the WebDriver test: it switches automation on only when
// started with --automation, as WebKitWebDriver starts it.
#include "../gtk/test_context.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
  shell::Builder builder;
  builder.automation(shell::automation_requested(argc, argv))
      .invoke_handler([](const shell::Invocation& inv) {
        if (inv.command != "echo") return false;
        inv.reply.resolve(inv.args);
        return true;
      });
  auto app = builder.build(shell_test::test_context());
  if (!app) return 1;
  app->run([](const shell::AppHandle&, shell::RunEvent&) {});
}
