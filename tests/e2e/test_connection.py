"""Agent connections end to end: the host runs a fake agent that the test plays."""

import json
import os
import signal
import unittest

from fake_agent_control import FakeAgent, compact
from host_process import HostProcess

ELLIPSIS = "\u2026"
SHORT_HOST = os.environ.get("TESKEL_HOST_SHORT_TIMEOUTS")


class Conversation:
    """A host with one connected fake agent."""

    def __init__(self, test, session=None, **handshake):
        self.host = HostProcess()
        test.addCleanup(self.close)
        self.agent = FakeAgent()
        self.host.send(self.agent.connect_command(session=session))
        self.host.expect_line({"type": "connecting", "connection_id": 1, "command": self.agent.command})
        self.agent.accept()
        self.host.expect_line({"type": "connection_progress", "connection_id": 1, "stage": "initialize",
                               "message": "Agent process started. Waiting for the ACP handshake" + ELLIPSIS})
        self.initialize = self.agent.handshake(**handshake)

    def close(self):
        self.host.close()
        self.agent.close()


def start(test, session=None, **handshake):
    return Conversation(test, session=session, **handshake)


def start_in_new_session(test, **handshake):
    """A conversation connected with a new session, "s1", started."""
    c = start(test, session={"mode": "new"}, **handshake)
    c.host.read_until("connected")
    c.agent.new_session("s1")
    c.host.read_until("session_started")
    return c


class HandshakeTest(unittest.TestCase):
    def test_initialize_parameters_and_connected_without_agent_info(self):
        c = start(self, session={"mode": "new"})
        self.assertEqual(c.initialize.raw, compact({
            "jsonrpc": "2.0", "id": c.initialize["id"], "method": "initialize",
            "params": {"protocolVersion": 1,
                       "clientCapabilities": {"fs": {"readTextFile": True, "writeTextFile": True},
                                              "terminal": True, "auth": {"terminal": True}},
                       "clientInfo": {"name": "teskel-vscode-acp", "version": "0.4.0"}}}))
        connected = c.host.read_event()
        self.assertEqual(list(connected), ["type", "connection_id", "agent", "protocol_version",
                                           "agent_capabilities", "auth_methods"])
        self.assertIsNone(connected["agent"])
        self.assertEqual(connected["auth_methods"], [])

    def test_protocol_version_is_reported_as_given(self):
        c = start(self, session={"mode": "new"}, protocol_version=2, agent_info={"name": "fake", "version": "1"})
        connected = c.host.read_event()
        self.assertEqual((connected["agent"], connected["protocol_version"]), ("fake", 2))


class SessionTest(unittest.TestCase):
    def test_new_session_prompt_turn_and_permissions(self):
        c = start(self, session={"mode": "new"})
        c.host.read_until("connected")
        c.host.expect_line({"type": "connection_progress", "connection_id": 1, "stage": "session",
                            "message": "ACP connected. Creating a new session" + ELLIPSIS})
        request = c.agent.new_session("s1")
        self.assertEqual(request["params"], {"cwd": c.agent.cwd, "mcpServers": []})
        c.host.expect_line({"type": "session_started", "session_id": "s1", "method": "new",
                            "config_options": None, "modes": None})

        c.host.send({"type": "prompt", "text": " hi "})
        c.host.expect_line({"type": "turn_started", "session_id": "s1"})
        prompt = c.agent.expect_request("session/prompt")
        self.assertEqual(prompt["params"], {"sessionId": "s1", "prompt": [{"type": "text", "text": " hi "}]})

        c.agent.message_chunk("other-session", "Hel")
        c.host.expect_line('{"type":"session_update","update":{"sessionUpdate":"agent_message_chunk",'
                           '"content":{"type":"text","text":"Hel"}}}')
        c.host.send({"type": "prompt", "text": "again"})
        c.host.expect_line({"type": "error", "message": "a prompt is already running"})

        options = [{"optionId": "allow", "name": "Allow", "kind": "allow_once"},
                   {"optionId": "deny", "name": "Deny", "kind": "reject_once"}]
        tool_call = {"toolCallId": "t1", "title": "Write"}
        asked = [c.agent.request_permission("s1", tool_call, options) for _ in range(3)]
        events = [c.host.read_event() for _ in asked]
        for event in events:
            self.assertEqual(list(event), ["type", "request_id", "tool_call", "options"])
            self.assertRegex(event["request_id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")
            self.assertEqual(event["tool_call"], tool_call)
        c.host.send({"type": "permission_response", "request_id": events[0]["request_id"], "option_id": "allow"})
        self.assertEqual(c.agent.expect_result(asked[0]), {"outcome": {"outcome": "selected", "optionId": "allow"}})
        c.host.send({"type": "permission_response", "request_id": events[1]["request_id"], "option_id": "ALLOW"})
        self.assertEqual(c.agent.expect_result(asked[1]), {"outcome": {"outcome": "cancelled"}})
        c.host.expect_line({"type": "error", "message": "permission request is no longer active"})
        c.host.send({"type": "permission_response", "request_id": events[0]["request_id"]})
        c.host.expect_line({"type": "error", "message": "permission request is no longer active"})

        # The answer cancels the question still open before "turn_completed".
        c.agent.respond(prompt, {"stopReason": "end_turn"})
        self.assertEqual(c.agent.expect_result(asked[2]), {"outcome": {"outcome": "cancelled"}})
        c.host.expect_line({"type": "turn_completed", "stop_reason": "end_turn", "usage": None})

    def test_cancel_answers_open_permissions_before_session_cancel(self):
        c = start_in_new_session(self)
        c.host.send({"type": "prompt", "text": "go"})
        prompt = c.agent.expect_request("session/prompt")
        asked = c.agent.request_permission("s1", {"toolCallId": "t"}, [{"optionId": "a", "name": "A", "kind": "allow_once"}])
        c.host.read_until("permission_request")
        c.host.send({"type": "cancel"})
        self.assertEqual(c.agent.expect_result(asked), {"outcome": {"outcome": "cancelled"}})
        cancel = c.agent.expect_notification("session/cancel")
        self.assertEqual(cancel["params"], {"sessionId": "s1"})
        c.agent.respond(prompt, {"stopReason": "cancelled", "usage": {"totalTokens": 3, "inputTokens": 1, "outputTokens": 2}})
        event = c.host.read_until("turn_completed")[-1]
        self.assertEqual(event["stop_reason"], "cancelled")
        self.assertEqual(event["usage"]["totalTokens"], 3)

    def test_prompt_errors(self):
        c = start(self)
        c.host.read_until("connected")
        c.host.read_until("agent_sessions")
        c.host.send({"type": "prompt", "text": "x", "images": [{"data": "!", "mimeType": "text/plain"}]})
        c.host.expect_line({"type": "error", "message": "start or open a session before prompting"})
        c.host.send({"type": "new_session"})
        c.agent.new_session("s2")
        c.host.read_until("session_started")
        c.host.send({"type": "prompt", "text": "x", "images": [{"data": "QQ==", "mimeType": "image/png"}]})
        c.host.expect_line({"type": "error", "message": "invalid prompt: this ACP agent does not advertise image prompt support"})
        c.host.send({"type": "prompt", "text": "x"})
        prompt = c.agent.expect_request("session/prompt")
        c.agent.respond_error(prompt, -32603, "Internal error", {"details": "boom"})
        c.host.read_until("turn_started")
        c.host.expect_line({"type": "error", "message": 'prompt failed: Internal error: {\n  "details": "boom"\n}'})

    def test_browse_three_pages(self):
        c = start(self, agent_capabilities={"sessionCapabilities": {"list": {}}})
        c.host.read_until("connected")
        c.host.expect_line({"type": "connection_progress", "connection_id": 1, "stage": "sessions",
                            "message": "ACP connected. Loading available sessions" + ELLIPSIS})
        cursors = []
        for page, next_cursor in enumerate(["c1", "c2", None]):
            request = c.agent.expect_request("session/list")
            cursors.append(request["params"].get("cursor"))
            result = {"sessions": [{"sessionId": f"s{page}", "cwd": "/w"}]}
            if next_cursor:
                result["nextCursor"] = next_cursor
            c.agent.respond(request, result)
        self.assertEqual(cursors, [None, "c1", "c2"])
        event = c.host.read_event()
        self.assertEqual(event["type"], "agent_sessions")
        self.assertTrue(event["supported"])
        self.assertEqual([s["sessionId"] for s in event["sessions"]], ["s0", "s1", "s2"])

    def test_listing_unsupported_refused_and_looping(self):
        c = start(self)
        c.host.read_until("connection_progress")
        c.host.expect_line({"type": "agent_sessions", "supported": False, "sessions": []})

        c = start(self, agent_capabilities={"sessionCapabilities": {"list": {}}})
        c.host.read_until("connection_progress")
        c.agent.respond(c.agent.expect_request("session/list"), {"sessions": [], "nextCursor": "a"})
        c.agent.respond_error(c.agent.expect_request("session/list"), -32000, "nope")
        c.host.expect_line({"type": "session_list_error", "message": "agent rejected session/list: nope"})

        c.host.send({"type": "refresh_sessions"})
        for _ in range(2):
            c.agent.respond(c.agent.expect_request("session/list"), {"sessions": [], "nextCursor": "same"})
        c.host.expect_line({"type": "session_list_error", "message": "agent repeated the session/list cursor `same`"})

    def test_open_load_and_resume(self):
        caps = {"loadSession": True, "sessionCapabilities": {"resume": {}}}
        c = start(self, session={"mode": "open", "session_id": "old"}, agent_capabilities=caps)
        c.host.read_until("connected")
        c.host.expect_line({"type": "connection_progress", "connection_id": 1, "stage": "session",
                            "message": "ACP connected. Loading the session and transcript" + ELLIPSIS})
        c.host.expect_line({"type": "session_replay_started", "session_id": "old"})
        load = c.agent.expect_request("session/load")
        self.assertEqual(load["params"], {"sessionId": "old", "cwd": c.agent.cwd, "mcpServers": []})
        c.agent.respond(load, {"modes": {"currentModeId": "m", "availableModes": [{"id": "m", "name": "M"}]}})
        event = c.host.read_event()
        self.assertEqual((event["session_id"], event["method"], event["config_options"]), ("old", "load", None))
        self.assertEqual(event["modes"]["currentModeId"], "m")

        c.host.send({"type": "open_session", "session_id": "other", "replay": False})
        c.host.expect_line({"type": "connection_progress", "connection_id": 1, "stage": "session",
                            "message": "ACP connected. Resuming the session" + ELLIPSIS})
        resume = c.agent.expect_request("session/resume")
        self.assertEqual(resume["params"], {"sessionId": "other", "cwd": c.agent.cwd})
        c.agent.respond(resume, {})
        c.host.expect_line({"type": "session_started", "session_id": "other", "method": "resume",
                            "config_options": None, "modes": None})

    def test_open_without_load_or_resume_ends_the_connection(self):
        c = start(self, session={"mode": "open", "session_id": "old", "replay": False})
        c.host.read_until("connection_progress")
        message = ('ACP connection failed: Internal error: "agent does not support session/load or session/resume"')
        c.host.expect_line({"type": "error", "connection_id": 1, "message": message})
        c.host.expect_line({"type": "disconnected", "connection_id": 1, "reason": "closed"})

    def test_authentication_wait(self):
        methods = [{"id": "env", "name": "Env", "type": "env_var", "vars": [{"name": "KEY"}]},
                   {"id": "term", "name": "Login", "type": "terminal", "args": ["--login"], "env": {"A": "2"}},
                   {"id": "agent", "name": "Agent"}]
        c = start(self, session={"mode": "new"}, auth_methods=methods)
        c.host.read_until("connection_progress")
        c.agent.respond_error(c.agent.expect_request("session/new"), -32000, "Authentication required", {"x": 1})
        event = c.host.read_event()
        self.assertEqual((event["type"], event["message"]), ("auth_required", "Authentication required"))
        self.assertEqual([m["id"] for m in event["auth_methods"]], ["env", "term", "agent"])

        c.host.send({"type": "prompt", "text": "x"})
        c.host.expect_line({"type": "error", "message": "authenticate before starting the ACP session"})
        c.host.send({"type": "authenticate", "method_id": "AGENT"})
        c.host.expect_line({"type": "error", "message": "unknown authentication method `AGENT`"})
        c.host.send({"type": "authenticate", "method_id": "env"})
        c.host.expect_line({"type": "error", "message": "enter the requested environment credentials in VS Code"})
        c.host.send({"type": "authenticate", "method_id": "term"})
        event = c.host.read_event()
        self.assertEqual(event["type"], "terminal_auth")
        self.assertEqual(event["command"], c.agent.command)
        self.assertEqual(event["args"], [c.agent.launch()["args"][0], "--login"])
        self.assertEqual(event["env"]["A"], "2")
        self.assertEqual(event["name"], "Login")
        c.agent.expect_no_message()

        c.host.send({"type": "authenticate", "method_id": "agent"})
        auth = c.agent.expect_request("authenticate")
        self.assertEqual(auth["params"], {"methodId": "agent"})
        c.agent.respond(auth, {})
        c.host.expect_line({"type": "authenticated"})
        c.agent.new_session("s9")
        c.host.expect_line({"type": "session_started", "session_id": "s9", "method": "new",
                            "config_options": None, "modes": None})
        c.host.send({"type": "retry_session"})
        c.host.expect_line({"type": "error", "message": "already connected"})

    def test_delete_and_configuration(self):
        c = start_in_new_session(self, agent_capabilities={"sessionCapabilities": {"delete": {}}})
        c.host.send({"type": "delete_session", "session_id": "s1"})
        c.host.expect_line({"type": "error", "message": "switch away from the active session before deleting it"})
        c.host.send({"type": "delete_session", "session_id": "s0"})
        deletion = c.agent.expect_request("session/delete")
        self.assertEqual(deletion["params"], {"sessionId": "s0"})
        c.agent.respond(deletion, {})
        c.host.expect_line({"type": "session_deleted", "session_id": "s0"})
        c.host.expect_line({"type": "agent_sessions", "supported": False, "sessions": []})

        c.host.send({"type": "set_config", "config_id": "model", "value": {"value": "fast"}})
        request = c.agent.expect_request("session/set_config_option")
        self.assertEqual(request["params"], {"sessionId": "s1", "configId": "model", "value": "fast"})
        option = {"id": "model", "name": "Model", "type": "select", "currentValue": "fast",
                  "options": [{"value": "fast", "name": "Fast"}]}
        c.agent.respond(request, {"configOptions": [option]})
        event = c.host.read_event()
        self.assertEqual(event["type"], "config_options")
        self.assertEqual(event["config_options"][0]["currentValue"], "fast")

    def test_delete_without_capability_ends_the_connection(self):
        c = start_in_new_session(self)
        c.host.send({"type": "delete_session", "session_id": "s0"})
        c.host.expect_line({"type": "error", "connection_id": 1,
                            "message": 'ACP connection failed: Internal error: "agent does not support session/delete"'})
        c.host.expect_line({"type": "disconnected", "connection_id": 1, "reason": "closed"})
        c.agent.wait_gone()


class AgentProcessTest(unittest.TestCase):
    def test_exit_with_code_and_stderr(self):
        c = start(self, session={"mode": "new"})
        c.host.read_until("connection_progress")
        c.agent.stderr("boom\n")
        c.agent.exit(3)
        c.host.expect_line({"type": "error", "connection_id": 1,
                            "message": "ACP agent exited unexpectedly with exit code 3.\n\nAgent output:\nboom"})
        c.host.expect_line({"type": "disconnected", "connection_id": 1, "reason": "closed"})

    def test_killed_by_a_signal(self):
        c = start(self, session={"mode": "new"})
        c.host.read_until("connection_progress")
        c.agent.kill(signal.SIGTERM)
        c.host.expect_line({"type": "error", "connection_id": 1, "message": "ACP agent exited unexpectedly with a signal"})
        c.host.expect_line({"type": "disconnected", "connection_id": 1, "reason": "closed"})

    def test_bad_cwd_and_missing_program(self):
        with HostProcess() as host, FakeAgent() as agent:
            host.send(agent.connect_command(cwd="/nonexistent/dir"))
            host.read_until("connecting")
            event = host.read_event()
            self.assertTrue(event["message"].startswith("resolving workspace root /nonexistent/dir: "), event)
            host.expect_line({"type": "disconnected", "connection_id": 1, "reason": "closed"})
            host.send(agent.connect_command(command="no-such-agent-program"))
            host.expect_line({"type": "connecting", "connection_id": 2, "command": "no-such-agent-program"})
            event = host.read_event()
            self.assertTrue(event["message"].startswith("could not start ACP agent `no-such-agent-program`: "), event)
            host.expect_line({"type": "disconnected", "connection_id": 2, "reason": "closed"})

    def test_replace_and_disconnect_kill_the_agent(self):
        with HostProcess() as host, FakeAgent() as first, FakeAgent() as second:
            host.send(first.connect_command())
            first.accept()
            host.read_until("connection_progress")
            host.send(second.connect_command())
            host.expect_line({"type": "disconnected", "connection_id": 1, "reason": "replaced"})
            host.expect_line({"type": "connecting", "connection_id": 2, "command": second.command})
            first.wait_gone()
            second.accept()
            host.read_until("connection_progress")
            host.send({"type": "disconnect"})
            host.expect_line({"type": "disconnected", "connection_id": 2, "reason": "requested"})
            second.wait_gone()

    def test_a_connection_replaced_at_once_stays_silent(self):
        with HostProcess() as host, FakeAgent() as first, FakeAgent() as second:
            lines = [json.dumps(first.connect_command()), json.dumps(second.connect_command())]
            host.send_raw(("\n".join(lines) + "\n").encode())
            # The first connection may get as far as starting its agent before the second command.
            before = host.read_until("disconnected")
            self.assertEqual(before[-1], {"type": "disconnected", "connection_id": 1, "reason": "replaced"})
            self.assertTrue(all(event["connection_id"] == 1 for event in before))
            host.expect_line({"type": "connecting", "connection_id": 2, "command": second.command})
            second.accept()
            host.expect_line({"type": "connection_progress", "connection_id": 2, "stage": "initialize",
                              "message": "Agent process started. Waiting for the ACP handshake" + ELLIPSIS})
            second.handshake()
            self.assertEqual(host.read_event()["connection_id"], 2)

    def test_end_of_input_kills_the_agent_without_an_event(self):
        with HostProcess() as host, FakeAgent() as agent:
            host.send(agent.connect_command())
            agent.accept()
            host.read_until("connection_progress")
            host.close_stdin()
            agent.wait_gone()
            self.assertIsNone(host.read_line())
            self.assertEqual(host.wait(), 0)

    def test_unknown_method_and_invalid_params_keep_the_connection(self):
        c = start(self, session={"mode": "new"})
        c.host.read_until("connection_progress")
        asked = c.agent.request("session/unknown_thing", {})
        self.assertEqual(c.agent.expect_error(asked, any_order=True)["code"], -32601)
        asked = c.agent.request("fs/read_text_file", {"path": 7})
        self.assertEqual(c.agent.expect_error(asked, any_order=True)["code"], -32602)
        c.agent.send_raw(b"this is not json\n")
        c.agent.new_session("s1")
        c.host.read_until("session_started")


@unittest.skipUnless(SHORT_HOST, "needs the short-time-out build")
class TimeoutTest(unittest.TestCase):
    def test_initialize_time_out_ends_the_connection(self):
        with HostProcess(binary=SHORT_HOST) as host, FakeAgent() as agent:
            host.send(agent.connect_command())
            agent.accept()
            agent.expect_request("initialize")
            host.read_until("connection_progress")
            host.expect_line({"type": "error", "connection_id": 1, "message":
                              'ACP connection failed: Internal error: "agent initialize timed out: deadline has elapsed"'})
            host.expect_line({"type": "disconnected", "connection_id": 1, "reason": "closed"})
            agent.wait_gone()

    def test_list_page_time_out_is_reported_and_the_connection_stays(self):
        with HostProcess(binary=SHORT_HOST) as host, FakeAgent() as agent:
            host.send(agent.connect_command())
            agent.accept()
            agent.handshake(agent_capabilities={"sessionCapabilities": {"list": {}}})
            agent.expect_request("session/list")
            host.read_until("connection_progress")
            host.read_until("connection_progress")
            host.expect_line({"type": "session_list_error",
                              "message": "agent session/list timed out: deadline has elapsed"})
            host.send({"type": "new_session"})
            agent.new_session("s1")
            host.read_until("session_started")


if __name__ == "__main__":
    unittest.main()
