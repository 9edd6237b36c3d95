#!/usr/bin/env python3
"""An ACP agent that floods its client: after the handshake and "session/new", the first
"session/prompt" is answered by N "session/update" notifications, and then the prompt's answer
(end_turn).

Writes: "message" (the default) writes each message with a write of its own, as agents built on
the SDK do; "burst" writes all the notifications at once, so that the agent is never the slower
side and a benchmark measures the host alone.

Profiles: "text" (the default) sends agent_message_chunk lines of exactly 200 bytes; "mixed"
interleaves tool calls, tool call updates carrying diffs of about 2 KB, plans and message chunks,
with text that needs escaping (line feeds, quotes, tabs, backslashes, non-ASCII). Every update is
written with its keys in the order the host relays them, so the host's event for it holds the
very bytes the agent sent.

--cpu C runs the agent on CPU C alone (relay_throughput.py --cpus places it).

Usage: relay_flood_agent.py N [--profile text|mixed] [--writes message|burst] [--cpu C]   (speaks ACP)
       relay_flood_agent.py N [--profile text|mixed] --dump     (writes only the burst and exits)
"""

import json
import os
import sys

LINE_BYTES = 200
SESSION_ID = "flood-1"


def text_burst(count):
    """N notification lines, each exactly LINE_BYTES long with its line feed."""
    head = '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"' + SESSION_ID + \
           '","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"'
    tail = '"}}}}\n'
    pad = LINE_BYTES - len(head) - len(tail) - len("chunk 0000000 ")
    filler = ("lorem ipsum dolor sit amet " * 10)[:pad]
    return "".join(f"{head}chunk {i:07d} {filler}{tail}" for i in range(count)).encode()


SOURCE_LINES = [
    'def greet(name):\n',
    '    """Says hello to \\"name\\"."""\n',
    '\tprint(f"Grüße, {name} — ça va? 👋")\n',
    '    return {"path": "C:\\\\temp\\\\out", "ok": True}\n',
]


def diff_text(i, variant):
    lines = [SOURCE_LINES[(i + k) % len(SOURCE_LINES)].replace("greet", f"greet_{variant}{k}") for k in range(22)]
    return "".join(lines)


def mixed_update(i):
    """The i-th update of the mixed profile: a tool call, its update with a diff, a plan, a chunk."""
    call = f"call_{i // 4:06d}"
    kind = i % 4
    if kind == 0:
        return {"sessionUpdate": "tool_call", "toolCallId": call, "title": f"Edit src/module_{i}.py", "kind": "edit",
                "status": "pending", "locations": [{"path": f"/work/src/module_{i}.py", "line": i % 500}],
                "rawInput": {"path": f"/work/src/module_{i}.py", "dry_run": False, "attempt": i % 3}}
    if kind == 1:
        return {"sessionUpdate": "tool_call_update", "toolCallId": call, "status": "completed",
                "content": [{"type": "diff", "path": f"/work/src/module_{i}.py", "oldText": diff_text(i, "old"),
                             "newText": diff_text(i, "new")}]}
    if kind == 2:
        return {"sessionUpdate": "plan", "entries": [
            {"content": f"Read the module {i} and its \"tests\"", "priority": "high", "status": "completed"},
            {"content": "Apply the edit\nthen run the suite", "priority": "medium", "status": "in_progress"},
            {"content": "Report — résumé ✓", "priority": "low", "status": "pending"}]}
    text = f"Step {i}: edited `module_{i}.py`\n\t\"quoted\" — naïve ✓ \\ done\n"
    return {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}


def mixed_updates(count):
    return [mixed_update(i) for i in range(count)]


def update_text(update):
    """The update as this agent writes it: compact, keys as given, non-ASCII as it is."""
    return json.dumps(update, separators=(",", ":"), ensure_ascii=False)


def mixed_burst(count):
    head = '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"' + SESSION_ID + '","update":'
    return "".join(f"{head}{update_text(update)}}}}}\n" for update in mixed_updates(count)).encode()


def burst(count, profile="text"):
    return mixed_burst(count) if profile == "mixed" else text_burst(count)


def write_all(data):
    view = memoryview(data)
    while view:
        view = view[os.write(1, view):]


def send(message):
    write_all(json.dumps(message, separators=(",", ":")).encode() + b"\n")


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    profile = sys.argv[sys.argv.index("--profile") + 1] if "--profile" in sys.argv else "text"
    writes = sys.argv[sys.argv.index("--writes") + 1] if "--writes" in sys.argv else "message"
    if "--cpu" in sys.argv:
        os.sched_setaffinity(0, {int(sys.argv[sys.argv.index("--cpu") + 1])})
    if "--dump" in sys.argv:
        write_all(burst(count, profile))
        return 0
    pieces = []
    stdin = os.fdopen(0, "rb", buffering=65536)
    for raw in stdin:
        message = json.loads(raw)
        method, request_id = message.get("method"), message.get("id")
        if request_id is None:
            continue  # notifications (session/cancel) and answers need nothing
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": request_id, "result": {
                "protocolVersion": 1, "agentInfo": {"name": "relay-flood", "version": "1.0.0"}}})
        elif method == "session/new":
            # Built before the prompt, so that the prompt measures the relay alone.
            flood = burst(count, profile)
            pieces = [flood] if writes == "burst" else flood.splitlines(keepends=True)
            send({"jsonrpc": "2.0", "id": request_id, "result": {"sessionId": SESSION_ID}})
        elif method == "session/prompt":
            # SDK agents log to stderr as they work: the host's stderr relay runs beside the flood.
            sys.stderr.write(f"relay-flood: sending {count} {profile} updates\n")
            sys.stderr.flush()
            for piece in pieces:
                write_all(piece)
            pieces = []
            send({"jsonrpc": "2.0", "id": request_id, "result": {"stopReason": "end_turn"}})
        else:
            send({"jsonrpc": "2.0", "id": request_id, "error": {"code": -32601, "message": "Method not found"}})
    return 0


if __name__ == "__main__":
    sys.exit(main())
