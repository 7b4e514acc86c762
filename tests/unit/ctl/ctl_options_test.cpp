#include "ctl/ctl_options.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(CtlOptions, TakesOptionsBeforeAndAfterTheCommand) {
  CtlParse p = parseCtlArguments(
      {"--mono", "drain", "-timeout=30", "--config", "/etc/k.json", "--socket=/run/k.sock"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.command.verb, CtlCommand::Verb::kDrain);
  EXPECT_TRUE(p.command.mono);
  EXPECT_EQ(p.command.timeout, 30);
  EXPECT_EQ(p.command.config, "/etc/k.json");
  EXPECT_EQ(p.command.socket, "/run/k.sock");
  EXPECT_EQ(parseCtlArguments({"reload", "--timeout", "5"}).command.timeout, 5);
  EXPECT_EQ(parseCtlArguments({"-h", "nonsense"}).command.verb, CtlCommand::Verb::kHelp);
}

TEST(CtlOptions, NamesWhatItCannotUnderstand) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "no command given"},
      {{"--mono"}, "no command given"},
      {{"restart"}, "unknown command: restart"},
      {{"stop", "status"}, "unexpected argument: status"},
      {{"stop", "-"}, "unexpected argument: -"},
      {{"status", "--timeout", "3"}, "--timeout applies to drain and reload only"},
      {{"drain", "--timeout", "1.5"}, "--timeout takes seconds from 1 to 86400, not 1.5"},
      {{"drain", "--timeout=86401"}, "--timeout takes seconds from 1 to 86400, not 86401"},
      {{"check", "--config"}, "option --config needs a value"},
      {{"check", "--mono=yes"}, "option --mono takes no value"},
      {{"check", "--conf", "x"}, "unknown option: --conf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCtlArguments(c.args).error, c.error) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace kelvane
