/*
 * Turns an agent's exit or hang-up into an error message. A wait status and the captured stderr
 * tail give either one line, or that line followed by a blank line and the trimmed tail under
 * "Agent output:".
 */
#include "host/agent_stderr.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace teskel::host {
namespace {

// Puts the code in bits 8 to 15, where the Linux wait macros read an exit code, so 3 becomes
// 0x300.
platform::WaitStatus exited(int code) { return {(code & 0xff) << 8}; }

TEST(AgentExitError, ShortAndLongForms) {
  StderrTail blank;
  blank.append("  \n\t\n");
  EXPECT_EQ(agent_exit_error(exited(0), blank).render(), "ACP agent exited unexpectedly with exit code 0");
  EXPECT_EQ(agent_exit_error({SIGKILL}, blank).render(), "ACP agent exited unexpectedly with a signal");

  StderrTail boom;
  boom.append("boom\n");
  EXPECT_EQ(agent_exit_error(exited(3), boom).render(),
            "ACP agent exited unexpectedly with exit code 3.\n\nAgent output:\nboom");
}

TEST(AgentExitError, AHangUpCarriesTheTailInTheSameForm) {
  const core::Error hang_up("ACP connection failed: agent closed its output");
  StderrTail blank;
  blank.append("  \n\t\n");
  // A tail of only whitespace leaves the error exactly as it was.
  EXPECT_EQ(with_agent_output(hang_up, blank), hang_up);
  StderrTail quota;
  quota.append("fatal: model quota exceeded\n");
  EXPECT_EQ(with_agent_output(hang_up, quota).render(),
            "ACP connection failed: agent closed its output\n\nAgent output:\nfatal: model quota exceeded");
}

TEST(AgentExitError, KeepsOnlyTheNewestBytesAndReplacesACutCharacter) {
  StderrTail tail;
  tail.append("\xC3\xA9");  // é: its first byte falls outside the kept window below
  // With the two bytes above this makes capacity + 1 bytes, so only the first byte is dropped and
  // the kept window opens on a lone second byte.
  tail.append(std::string(StderrTail::capacity - 1, 'x'));
  EXPECT_EQ(tail.bytes().size(), StderrTail::capacity);
  const std::string report = agent_exit_error(exited(1), tail).render();
  EXPECT_NE(report.find("Agent output:\n\xEF\xBF\xBDxxx"), std::string::npos);
}

}  // namespace
}  // namespace teskel::host
