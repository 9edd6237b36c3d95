"""An ACP agent that loads the host: many requests with large answers, or an endless session list.

Started by the host like any agent; the scenario is its first argument. It writes what it did as
JSON to "<TESKEL_FLOOD_DIR>/done" and waits for files in that directory to be told when to go on.
Like agents built on the official SDK, it exits when its stdin ends.

  unread-reads PATH COUNT   answers "initialize", then stops reading its stdin and sends COUNT
                            "fs/read_text_file" requests for PATH; writes "sent", waits for
                            "resume", then reads every answer and checks its length.
  terminal-output TERMINALS ASKS MIB
                            starts TERMINALS terminals that each write MIB MiB of control bytes
                            and keep all of it (64 MiB at most), waits for their exits, then asks
                            for each one's output ASKS times, all at once, and checks each answer,
                            read a piece at a time, against the output's own JSON text.
  terminal-output-writing ASKS MIB RELEASE
                            starts one terminal that writes control bytes for ever and keeps the
                            last MIB MiB of them; once it has written more than that, asks for its
                            output ASKS times, all at once, then (when RELEASE is 1) releases it,
                            and checks each answer, read a piece at a time: MIB MiB of the stream
                            from any byte on, truncated, with the exit status of a killed process
                            or, before it was released, none.
  endless-list PER_PAGE     answers every "session/list" with PER_PAGE new sessions and a new
                            cursor, for ever.
  large-lines COUNT MIB     serves sessions and prompts (images accepted); a prompt whose text is
                            "large" is answered by COUNT message chunks of MIB MiB each and half
                            of the prompt's answer; the rest follows once "resume" exists. Any
                            other prompt gets one chunk that tells the sizes of its text and images.
  big-reads PATH COUNT      sends COUNT "fs/read_text_file" requests for PATH at once and checks each
                            answer, read a piece at a time, against the file's own JSON text.
  unread-junk BYTES         answers "initialize", then stops reading its stdin and writes BYTES
                            of two-byte lines that are not JSON (each answered with a parse error),
                            then writes "sent" and sleeps until the host ends it.
  paused-prompt BYTES SECONDS
                            serves one session; reads the first BYTES of the prompt's line,
                            pauses SECONDS, reads the rest, and answers as large-lines answers a
                            prompt other than "large".
"""

import hashlib
import json
import os
import select
import sys
import time

FLOOD_DIR = os.environ["TESKEL_FLOOD_DIR"]
MiB = 1024 * 1024
# Control bytes without a short escape: each becomes six characters of JSON (\u00xx).
CONTROL_BYTES = bytes(b for b in range(1, 32) if b not in b"\b\t\n\f\r")

stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def encode(message):
    return json.dumps(message, separators=(",", ":")).encode() + b"\n"


def write(data):
    stdout.write(data)
    stdout.flush()


def send(message):
    write(encode(message))


def receive():
    line = stdin.readline()
    if not line:
        sys.exit(0)  # stdin ended: the host is gone
    return json.loads(line)


def answer(message, result):
    send({"jsonrpc": "2.0", "id": message["id"], "result": result})


def handshake(capabilities):
    message = receive()
    assert message["method"] == "initialize", message
    answer(message, {"protocolVersion": 1, "agentCapabilities": capabilities})


def mark(name, content=""):
    with open(os.path.join(FLOOD_DIR, name + ".tmp"), "w") as f:
        f.write(content)
    os.rename(os.path.join(FLOOD_DIR, name + ".tmp"), os.path.join(FLOOD_DIR, name))


def wait_for(name):
    """Waits for the test's mark, and exits as an SDK agent does if the host closes our stdin
    meanwhile (what it sent is left unread: only the hang-up is looked at)."""
    hang_up = select.poll()
    hang_up.register(stdin.fileno(), select.POLLHUP)
    while not os.path.exists(os.path.join(FLOOD_DIR, name)):
        if any(events & select.POLLHUP for _, events in hang_up.poll(20)):
            sys.exit(0)


def call(request_id, method, params):
    send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
    while True:
        message = receive()
        if message.get("id") == request_id and "method" not in message:
            assert "result" in message, message
            return message["result"]


def answers(count):
    """Reads until `count` answers to our requests have come; returns them by id."""
    got = {}
    while len(got) < count:
        message = receive()
        if "method" not in message:
            got[message["id"]] = message
    return got


def unread_reads(path, count):
    handshake({})
    for i in range(count):
        send({"jsonrpc": "2.0", "id": i, "method": "fs/read_text_file", "params": {"sessionId": "s", "path": path}})
    mark("sent")
    wait_for("resume")
    got = answers(count)
    lengths = sorted({len(m["result"]["content"]) if "result" in m else -1 for m in got.values()})
    mark("done", json.dumps({"answers": len(got), "content_lengths": lengths}))


def escaped_output_digest(size):
    """The digest of a terminal/output answer from its result on, for `size` bytes of CONTROL_BYTES
    from an exited terminal, and a line feed."""
    digest = hashlib.sha256(b'{"output":"')
    escaped = json.dumps(CONTROL_BYTES.decode())[1:-1].encode()
    whole, rest = divmod(size, len(CONTROL_BYTES))
    for _ in range(whole // 4096):
        digest.update(escaped * 4096)
    digest.update(escaped * (whole % 4096))
    digest.update(json.dumps(CONTROL_BYTES[:rest].decode())[1:-1].encode())
    digest.update(b'","truncated":false,"exitStatus":{"exitCode":0}}}\n')
    return digest.hexdigest()


def terminal_output(terminals, asks, size):
    handshake({})
    expected = escaped_output_digest(size)
    whole, rest = divmod(size, len(CONTROL_BYTES))
    writer = "import sys; sys.stdout.buffer.write(%r * %d + %r)" % (CONTROL_BYTES, whole, CONTROL_BYTES[:rest])
    ids = []
    for t in range(terminals):
        created = call("create-%d" % t, "terminal/create", {"sessionId": "s", "command": sys.executable,
                                                            "args": ["-c", writer], "outputByteLimit": size})
        ids.append(created["terminalId"])
    for t, terminal in enumerate(ids):
        call("wait-%d" % t, "terminal/wait_for_exit", {"sessionId": "s", "terminalId": terminal})
    for i in range(terminals * asks):
        send({"jsonrpc": "2.0", "id": i, "method": "terminal/output",
              "params": {"sessionId": "s", "terminalId": ids[i % terminals]}})
    got = dict(read_answer() for _ in range(terminals * asks))
    mark("done", json.dumps({"answers": sorted(got), "whole": sorted(got.values()) == [expected] * len(got)}))


def read_writing_output_answer(size):
    """One answer for the terminal-output-writing scenario, read a piece at a time: its id, and True
    when it is right: an output of `size` bytes of the stream of CONTROL_BYTES from any byte on,
    truncated, with no exit status or that of a process that was killed; or, for the release, an
    empty result. A wrong short answer gives its text instead."""
    line = stdin.readline(1 << 20)
    if not line:
        sys.exit(0)
    head = b'"result":{"output":"'
    if head not in line:
        while not line.endswith(b"\n") and (more := stdin.readline(1 << 20)):
            line += more
        message = json.loads(line)
        return message.get("id"), message.get("result") == {} or line.decode(errors="replace").strip()
    result = line.index(head) + len(b'"result":')
    request_id = json.loads(line[:result] + b"null}")["id"]
    escaped = json.dumps(CONTROL_BYTES.decode())[1:-1].encode()  # six characters a byte
    stream = escaped * ((1 << 20) // len(escaped) + 2)
    rest = line[result + len(b'{"output":"'):]
    start = CONTROL_BYTES.index(int(rest[4:6], 16)) * 6
    seen, whole = 0, True
    while (end := rest.find(b'"')) < 0:
        at = (start + seen) % len(escaped)
        whole = whole and rest == stream[at:at + len(rest)]
        seen += len(rest)
        rest = stdin.readline(1 << 20)
        if not rest:
            sys.exit(0)
    at = (start + seen) % len(escaped)
    whole = whole and rest[:end] == stream[at:at + end]
    seen += end
    tail = rest[end:]
    while not tail.endswith(b"\n"):
        more = stdin.readline(1 << 20)
        if not more:
            sys.exit(0)
        tail += more
    ends = (b'","truncated":true}}\n', b'","truncated":true,"exitStatus":{"signal":"9"}}}\n')
    return request_id, whole and seen == size * 6 and tail in ends


def terminal_output_writing(asks, size, release):
    handshake({})
    filled = os.path.join(FLOOD_DIR, "filled")
    writer = ("import sys\nout = sys.stdout.buffer\nblock = %r * %d\n"
              "for _ in range(%d): out.write(block)\n"
              "out.flush()\nopen(%r, 'w').close()\nwhile True: out.write(block)\n") % (
        CONTROL_BYTES, MiB // len(CONTROL_BYTES), size // MiB + 2, filled)
    created = call("create", "terminal/create", {"sessionId": "s", "command": sys.executable, "args": ["-c", writer],
                                                 "outputByteLimit": size})
    terminal = {"sessionId": "s", "terminalId": created["terminalId"]}
    # It has written more than it keeps and its pipe holds: the host has read past what it keeps.
    wait_for("filled")
    for i in range(asks):
        send({"jsonrpc": "2.0", "id": i, "method": "terminal/output", "params": terminal})
    if release:
        send({"jsonrpc": "2.0", "id": "release", "method": "terminal/release", "params": terminal})
    got = dict(read_writing_output_answer(size) for _ in range(asks + release))
    if not release:
        call("release", "terminal/release", terminal)
    answers = sorted(key for key in got if key != "release")
    wrong = sorted("%s: %s" % (key, right) for key, right in got.items() if right is not True)
    mark("done", json.dumps({"answers": answers, "wrong": wrong}))


def endless_list(per_page):
    handshake({"sessionCapabilities": {"list": {}}})
    page = 0
    while True:
        message = receive()
        if message.get("method") != "session/list":
            continue
        page += 1
        sessions = [{"sessionId": "session-%d-%d" % (page, i), "cwd": message["params"]["cwd"],
                     "title": "Session %d of page %d" % (i, page), "updatedAt": "2026-01-01T00:00:00Z"}
                    for i in range(per_page)]
        answer(message, {"sessions": sessions, "nextCursor": "page-%d" % page})


def sizes_of(blocks):
    """The types and sizes of a prompt's content blocks, e.g. "text 2 image 1024"."""
    return " ".join("%s %d" % (b["type"], len(b.get("text", b.get("data", "")))) for b in blocks)


def chunk_line(session, text):
    return encode({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": session, "update": {
        "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}}})


def large_lines(count, mib):
    handshake({"promptCapabilities": {"image": True}})
    sessions = 0
    while True:
        message = receive()
        method = message.get("method")
        if method == "session/new":
            sessions += 1
            answer(message, {"sessionId": "large-%d" % sessions})
        elif method == "session/prompt":
            session = message["params"]["sessionId"]
            blocks = message["params"]["prompt"]
            large = blocks == [{"type": "text", "text": "large"}]
            texts = ["x" * (mib * MiB)] * count if large else [sizes_of(blocks)]
            lines = [chunk_line(session, text) for text in texts]
            lines.append(encode({"jsonrpc": "2.0", "id": message["id"], "result": {"stopReason": "end_turn"}}))
            if large:
                # The answer's first half comes in the same write as the last large line; the rest
                # waits for "resume", so the host holds an unfinished line behind a large one.
                half = len(lines[-1]) // 2
                for line in lines[:-2]:
                    write(line)
                write(lines[-2] + lines[-1][:half])
                wait_for("resume")
                write(lines[-1][half:])
            else:
                write(b"".join(lines))


def escaped_content_digest(path):
    """The digest of the answer from its result on: {"content":"...escaped file..."}}, and a line feed."""
    digest = hashlib.sha256(b'{"content":"')
    with open(path, encoding="utf-8", newline="") as f:
        while chunk := f.read(1 << 20):
            digest.update(json.dumps(chunk, ensure_ascii=False)[1:-1].encode())
    digest.update(b'"}}\n')
    return digest.hexdigest()


def read_answer():
    """One answer line, read a piece at a time: its id and the digest of its text from its result on."""
    line = stdin.readline(1 << 20)
    if not line:
        sys.exit(0)
    if b'"result":' not in line:
        # An error answer is short: read it whole and let its text stand for its digest, so that
        # the test gets a wrong answer to report instead of an agent that died without a word.
        while not line.endswith(b"\n") and (more := stdin.readline(1 << 20)):
            line += more
        return json.loads(line).get("id"), line.decode(errors="replace").strip()
    result = line.index(b'"result":') + len(b'"result":')
    request_id = json.loads(line[:result] + b"null}")["id"]
    digest = hashlib.sha256(line[result:])
    while not line.endswith(b"\n"):
        line = stdin.readline(1 << 20)
        if not line:
            sys.exit(0)
        digest.update(line)
    return request_id, digest.hexdigest()


def big_reads(path, count):
    handshake({})
    expected = escaped_content_digest(path)
    for i in range(count):
        send({"jsonrpc": "2.0", "id": i, "method": "fs/read_text_file", "params": {"sessionId": "s", "path": path}})
    answers = dict(read_answer() for _ in range(count))
    mark("done", json.dumps({"answers": sorted(answers), "whole": sorted(answers.values()) == [expected] * count}))


def unread_junk(count):
    handshake({})
    line = b"x\n"
    chunk = line * (64 * 1024 // len(line))
    try:
        for _ in range(count // len(chunk)):
            stdout.write(chunk)
        stdout.write(line * (count % len(chunk) // len(line)))
        stdout.flush()
    except BrokenPipeError:
        sys.exit(0)  # the host gave up on us
    mark("sent")
    while True:
        time.sleep(60)


def paused_prompt(head_bytes, seconds):
    handshake({"promptCapabilities": {"image": True}})
    message = receive()
    assert message["method"] == "session/new", message
    answer(message, {"sessionId": "paused-1"})
    head = stdin.read(head_bytes)
    if len(head) < head_bytes:
        sys.exit(0)  # stdin ended: the host is gone
    time.sleep(seconds)  # taking nothing, as an agent busy with something else
    line = head + stdin.readline()
    if not line.endswith(b"\n"):
        sys.exit(0)
    message = json.loads(line)
    assert message["method"] == "session/prompt", message["method"]
    write(chunk_line("paused-1", sizes_of(message["params"]["prompt"])) +
          encode({"jsonrpc": "2.0", "id": message["id"], "result": {"stopReason": "end_turn"}}))


def main():
    scenario, args = sys.argv[1], sys.argv[2:]
    if scenario == "unread-reads":
        unread_reads(args[0], int(args[1]))
    elif scenario == "terminal-output":
        terminal_output(int(args[0]), int(args[1]), int(args[2]) * MiB)
    elif scenario == "terminal-output-writing":
        terminal_output_writing(int(args[0]), int(args[1]) * MiB, int(args[2]))
    elif scenario == "endless-list":
        endless_list(int(args[0]))
    elif scenario == "large-lines":
        large_lines(int(args[0]), int(args[1]))
    elif scenario == "big-reads":
        big_reads(args[0], int(args[1]))
    elif scenario == "unread-junk":
        unread_junk(int(args[0]))
    elif scenario == "paused-prompt":
        paused_prompt(int(args[0]), float(args[1]))
    else:
        sys.stderr.write("flood agent: unknown scenario %r\n" % scenario)
        return 2
    while stdin.readline():  # like SDK agents: run until the host closes our stdin
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
