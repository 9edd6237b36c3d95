"""How a connection ends, as the extension sees it: the failure that ended it, or the agent's exit.

The fake agent exits when its stdin ends, as SDK agents do; the host closes that stdin as it ends
a connection, so only a report decided before that can be right.
"""

import os
import unittest

from fake_agent_control import (FakeAgent, PROGRESS_INITIALIZE, PROGRESS_NEW_SESSION, compact, open_connection,
                                open_new_session)
from host_process import HostProcess

ELLIPSIS = "\u2026"
SHORT_HOST = os.environ.get("TESKEL_HOST_SHORT_TIMEOUTS")
LINE_BOUND = 128 * 1024 * 1024


def driver_failure(chain):
    """The extension's text for a failure of the session driver: its chain as a JSON string."""
    return "ACP connection failed: Internal error: " + compact(chain)


def expect_end(host, agent, message, timeout=None):
    """The connection's report is the very next line, then "disconnected"; the agent is gone."""
    host.expect_line({"type": "error", "connection_id": 1, "message": message},
                     **({"timeout": timeout} if timeout else {}))
    host.expect_line({"type": "disconnected", "connection_id": 1, "reason": "closed"})
    agent.wait_gone()


class Run:
    """A host and a fake agent, closed when the test (or sub-test) ends."""

    def __init__(self, test, binary=None, **agent_options):
        self.host = HostProcess(binary=binary)
        self.agent = FakeAgent(**agent_options)
        test.addCleanup(self.close)

    def close(self):
        self.host.close()
        self.agent.close()


# -- lead-ins: each brings a connection to the point where the driver asks or is refused ---------

def open_without_load_or_resume(host, agent):
    open_new_session(host, agent)
    host.send({"type": "open_session", "session_id": "old", "replay": False})
    host.expect_line({"type": "connection_progress", "connection_id": 1, "stage": "session",
                      "message": "ACP connected. Resuming the session" + ELLIPSIS})


def new_session_refused(host, agent):
    open_connection(host, agent, session={"mode": "new"})
    host.expect_line({"type": "connection_progress", "connection_id": 1, "stage": "session",
                      "message": PROGRESS_NEW_SESSION})
    agent.respond_error(agent.expect_request("session/new"), -32603, "Internal error", {"why": "disk full"})


def authentication_refused(host, agent):
    awaiting_authentication(host, agent)
    agent.respond_error(agent.expect_request("authenticate"), -32001, "bad password")


def awaiting_authentication(host, agent):
    open_connection(host, agent, session={"mode": "new"}, auth_methods=[{"id": "agent", "name": "Agent"}])
    host.read_until("connection_progress")
    agent.respond_error(agent.expect_request("session/new"), -32000, "Authentication required")
    host.expect_event("auth_required", message="Authentication required")
    host.send({"type": "authenticate", "method_id": "agent"})


def unreadable_configuration_value(host, agent):
    open_new_session(host, agent)
    host.send({"type": "set_config", "config_id": "model", "value": {"type": "boolean", "value": "slow"}})


def deletion_refused(host, agent):
    deleting(host, agent)
    agent.respond_error(agent.expect_request("session/delete"), -32002, "Resource not found")


def deleting(host, agent):
    open_new_session(host, agent, agent_capabilities={"sessionCapabilities": {"delete": {}}})
    host.send({"type": "delete_session", "session_id": "other"})


def configuration_change_refused(host, agent):
    changing_configuration(host, agent)
    agent.respond_error(agent.expect_request("session/set_config_option"), -32602, "Invalid params", {"configId": "model"})


def changing_configuration(host, agent):
    open_new_session(host, agent)
    host.send({"type": "set_config", "config_id": "model", "value": {"value": "fast"}})


def opening_new(host, agent):
    open_connection(host, agent, session={"mode": "new"})
    host.read_until("connection_progress")
    agent.expect_request("session/new")


def loading(host, agent):
    open_connection(host, agent, session={"mode": "open", "session_id": "old"}, agent_capabilities={"loadSession": True})
    host.read_until("session_replay_started")
    agent.expect_request("session/load")


def resuming(host, agent):
    open_connection(host, agent, session={"mode": "open", "session_id": "old", "replay": False},
                    agent_capabilities={"sessionCapabilities": {"resume": {}}})
    host.read_until("connection_progress")
    agent.expect_request("session/resume")


class DriverFailureTest(unittest.TestCase):
    """A failure that the host finds itself is the report, although the agent exits as the host
    closes its stdin; the agent receives nothing more."""

    def test_failures_end_the_connection_with_their_own_report(self):
        cases = [
            (open_without_load_or_resume, "agent does not support session/load or session/resume"),
            (new_session_refused, 'agent rejected session/new: Internal error: {\n  "why": "disk full"\n}'),
            (authentication_refused, "agent authentication failed: bad password"),
            (unreadable_configuration_value,
             "invalid session configuration value: expected boolean, found string at value"),
            (deletion_refused, "agent rejected session/delete: Resource not found"),
            (configuration_change_refused,
             'agent rejected session configuration change: Invalid params: {\n  "configId": "model"\n}'),
        ]
        for lead_in, chain in cases:
            with self.subTest(lead_in.__name__):
                run = Run(self)
                lead_in(run.host, run.agent)
                expect_end(run.host, run.agent, driver_failure(chain))
                run.agent.expect_stdin_closed()


@unittest.skipUnless(SHORT_HOST, "needs the short-time-out build")
class DeadlineTest(unittest.TestCase):
    def test_every_session_deadline_ends_the_connection_with_its_own_report(self):
        cases = [
            (opening_new, "agent session/new timed out"),
            (loading, "agent session/load timed out"),
            (resuming, "agent session/resume timed out"),
            (awaiting_authentication, "agent authenticate timed out"),
            (deleting, "agent session/delete timed out"),
            (changing_configuration, "agent session/set_config_option timed out"),
        ]
        for lead_in, message in cases:
            with self.subTest(lead_in.__name__):
                run = Run(self, binary=SHORT_HOST)
                lead_in(run.host, run.agent)
                expect_end(run.host, run.agent, driver_failure(message + ": deadline has elapsed"))


class TransportTest(unittest.TestCase):
    def test_a_line_over_the_bound_ends_the_connection(self):
        run = Run(self)
        opening_new(run.host, run.agent)
        run.agent.write_filler(LINE_BOUND + 1)
        # Moving 128 MiB through a pipe takes a while on a loaded machine under sanitizers.
        expect_end(run.host, run.agent, f"ACP connection failed: agent sent a message longer than {LINE_BOUND} bytes",
                   timeout=300)

    def test_an_agent_that_closes_its_stdin_ends_the_connection_at_the_first_write(self):
        run = Run(self)
        host, agent = run.host, run.agent
        host.send(agent.connect_command())
        host.read_until("connection_progress")
        agent.accept()
        initialize = agent.expect_request("initialize")
        agent.close_stdin()
        agent.respond(initialize, {"protocolVersion": 1, "agentCapabilities": {"sessionCapabilities": {"list": {}}}})
        host.expect_event("connected")
        host.expect_line({"type": "connection_progress", "connection_id": 1, "stage": "sessions",
                          "message": "ACP connected. Loading available sessions" + ELLIPSIS})
        # The agent goes on running: the host kills it.
        expect_end(host, agent, "ACP connection failed: could not write to the agent: Broken pipe")

    def test_an_agent_that_closes_its_stdout_and_runs_on_is_killed(self):
        run = Run(self, outlive_stdin=True)
        opening_new(run.host, run.agent)
        run.agent.close_stdout()
        expect_end(run.host, run.agent, "ACP connection failed: agent closed its output")

    def test_an_agent_that_hangs_up_and_exits_late_keeps_its_stderr_in_the_report(self):
        """Killed after the grace or not, the agent's last words are the report's, as with an exit."""

        def closes_its_output(host, agent):
            opening_new(host, agent)
            agent.stderr("fatal: model quota exceeded\n")
            agent.close_stdout()
            return "agent closed its output"

        def closes_its_input(host, agent):
            host.send(agent.connect_command())
            host.read_until("connection_progress")
            agent.accept()
            initialize = agent.expect_request("initialize")
            agent.stderr("fatal: model quota exceeded\n")
            agent.close_stdin()
            agent.respond(initialize, {"protocolVersion": 1, "agentCapabilities": {"sessionCapabilities": {"list": {}}}})
            host.read_until("connection_progress")
            return "could not write to the agent: Broken pipe"

        for hang_up in (closes_its_output, closes_its_input):
            with self.subTest(hang_up.__name__):
                run = Run(self, outlive_stdin=True)
                failure = hang_up(run.host, run.agent)
                expect_end(run.host, run.agent,
                           f"ACP connection failed: {failure}\n\nAgent output:\nfatal: model quota exceeded")


class AgentExitTest(unittest.TestCase):
    """An agent that exits while the host waits for it: its exit is the report, and nothing else
    reaches the extension before it. `linger` is an agent whose output closes a moment before it
    ends."""

    def test_exit_during_a_session_listing(self):
        for linger in (None, 0.1):
            with self.subTest(linger=linger):
                run = Run(self)
                open_connection(run.host, run.agent, agent_capabilities={"sessionCapabilities": {"list": {}}})
                run.host.read_until("connection_progress")
                run.agent.expect_request("session/list")
                run.agent.stderr("bye\n")
                run.agent.exit(0, linger=linger)
                expect_end(run.host, run.agent, "ACP agent exited unexpectedly with exit code 0.\n\nAgent output:\nbye")

    def test_exit_during_a_prompt(self):
        for linger in (None, 0.1):
            with self.subTest(linger=linger):
                run = Run(self)
                open_new_session(run.host, run.agent)
                run.host.send({"type": "prompt", "text": "hi"})
                run.host.expect_line({"type": "turn_started", "session_id": "session-1"})
                run.agent.expect_request("session/prompt")
                run.agent.exit(2, linger=linger)
                expect_end(run.host, run.agent, "ACP agent exited unexpectedly with exit code 2")


if __name__ == "__main__":
    unittest.main()
