#!/usr/bin/env python3
"""A scripted OpenAI-compatible model server for the host's end-to-end tests.

Listens on 127.0.0.1 only (plain, or TLS with --tls-cert/--tls-key) and
prints "listening on 127.0.0.1:PORT" on standard output. What it does with a
POST .../chat/completions depends on the requested model:

  echo            answers "<role of first message>:<its content> | <last user message>"
  transcript      answers "<role>:<content>" of every message but the system's, joined by " / ",
                  streamed in pieces of 5 characters; logs "transcript received <messages>"
                  and "transcript request <the whole request>"
  params          answers with the request's parameters as a JSON text
  request         answers with the whole request it received as a JSON text (sorted keys),
                  with `n` choices and, when asked, log probabilities; streamed in one piece
  tools           answers with two calls of `get_weather` (finish_reason "tool_calls"), whole
                  or streamed with each call's arguments in fragments; when the last message is
                  a tool's result, answers "tool <tool_call_id> said: <content>" instead
  agent           calls the tools its last user message scripts: "call:<JSON list of {name,
                  arguments}>" once, "loop:<...>" after every result again; after tool results
                  answers "done: <result> | <result> ..."; with tool_choice "none" answers "no
                  more tools after <n> results"; logs "agent tools=<names offered> contents=
                  <message contents> arguments=<tool call arguments> roles=<message roles>";
                  streamed, the answer in pieces of 8 characters and each call's arguments in
                  fragments
  always-stream   as echo, but streams even when asked for a whole answer
  slow            streams "tick0 tick1 ..." one piece every 50 ms, 200 at most
  hold            streams one piece (asked for a whole answer: sends its header and part of
                  it), then waits (10 s at most) for the host to close
  drip            sends its answer in small pieces, one every 50 ms, each within any read
                  timeout, for 10 s: whole, spaces before the JSON completion; streamed, an
                  event "drip<i> " each
  stall           answers nothing for 5 s, then closes
  stall-mid       streams one piece, then nothing for 5 s
  cut             sends its header and part of a whole answer (or no event), then closes
  cut-mid         streams one piece, then closes the connection
  garbage         200 with an HTML page
  error-object    200 with {"error": {...}} (or that as an event when streaming)
  status-NNN      status NNN with an error object that quotes the credential
  flaky-TAG       503 for the first two requests of each TAG, then as echo (as transcript
                  when TAG starts with "transcript-")
  endless-extension   200, chunked, a chunk header whose extension never ends
  endless-trailer     200, chunked, the answer (streamed: no content and no [DONE]), then a
                      trailer that never ends
  many-extensions     200, chunked, an answer padded to 2 KB, one byte per chunk, each with a
                      100-byte chunk extension
  huge-body       200 declaring a 9 MiB body (Content-Length); sends 1 MiB of it
  huge-chunked    200, chunked, 9 MiB of spaces before a JSON completion
  huge-error-NNN  status NNN declaring a 100 MiB error body; sends 1 MiB of it
  long-event      an event stream (whether asked for or not) whose one line is 2 MiB long

"Never ends" is 64 MiB, sent as fast as the host reads, after which the server closes.

With --alias NAME=MODEL (repeatable) a request for model NAME is answered as
MODEL is, e.g. --alias gpt-4o-mini=agent for a configuration that names a real
model.

A request whose bearer token is not $UPSTREAM_EXPECTED_KEY (when set) gets 401
with a message that quotes the token, as some servers do. Every request is
logged on standard error as "request model=M auth=ok|bad|none stream=0|1";
a streamed answer that loses its client logs "client-gone model=M after N".
"""

import argparse
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EXPECTED_KEY = os.environ.get("UPSTREAM_EXPECTED_KEY", "")
ALIASES = {}  # --alias NAME=MODEL
ENDLESS_BYTES = 64 * 1024 * 1024
flaky_counts = {}
flaky_lock = threading.Lock()


def log(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, status, document, content_type="application/json"):
        body = (json.dumps(document) if not isinstance(document, str) else document).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def start_events(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def chunk(self, text):
        data = text.encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def event(self, model, delta=None, finish=None, usage=None):
        document = {"id": "chatcmpl-scripted", "object": "chat.completion.chunk",
                    "created": 0, "model": model,
                    "choices": [] if usage else
                    [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
        if usage:
            document["usage"] = usage
        self.chunk("data: " + json.dumps(document) + "\n\n")

    def completion(self, model, text):
        return json.dumps({
            "id": "chatcmpl-scripted", "object": "chat.completion", "created": 0,
            "model": model, "choices": [{"index": 0, "finish_reason": "stop",
                                         "message": {"role": "assistant", "content": text}}]})

    def start_chunked(self, content_type="application/json"):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def send_endless(self, prefix):
        """Sends `prefix`, then ENDLESS_BYTES of "x", then closes the connection."""
        self.wfile.write(prefix)
        block = b"x" * 65536
        for _ in range(ENDLESS_BYTES // len(block)):
            self.wfile.write(block)
        self.wfile.flush()
        log("finished sending endless")
        self.connection.shutdown(socket.SHUT_RDWR)

    def send_declared(self, status, length, content_type="application/json"):
        """Declares a body of `length` bytes, sends 1 MiB of it, then closes."""
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(b" " * (1024 * 1024))
        self.wfile.flush()
        self.connection.shutdown(socket.SHUT_RDWR)
        self.close_connection = True

    def end_events(self):
        self.chunk("data: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        model = request.get("model", "")
        stream = bool(request.get("stream"))
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        verdict = "none" if not auth else ("ok" if token == EXPECTED_KEY else "bad")
        log(f"request model={model} auth={verdict} stream={int(stream)}")
        if not self.path.endswith("/chat/completions"):
            return self.send_json(404, {"error": {"message": "no such path"}})
        if EXPECTED_KEY and token != EXPECTED_KEY:
            return self.send_json(401, {"error": {
                "message": f"Incorrect API key provided: {token}", "type": "invalid_request_error",
                "code": "invalid_api_key"}})
        try:
            self.answer(ALIASES.get(model, model), request, stream)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError) as error:
            log(f"client-gone model={model} {type(error).__name__}")

    def answer(self, model, request, stream):
        if model == "always-stream":
            stream = True
        if model.startswith("status-"):
            status = int(model[len("status-"):])
            return self.send_json(status, {"error": {
                "message": f"scripted failure {status} (key {self.headers.get('Authorization')})",
                "type": "server_error", "code": None}})
        if model.startswith("flaky-"):
            with flaky_lock:
                flaky_counts[model] = flaky_counts.get(model, 0) + 1
                count = flaky_counts[model]
            if count <= 2:
                return self.send_json(503, {"error": {"message": "warming up"}})
            model = "transcript" if model.startswith("flaky-transcript-") else "echo"
        if model.startswith("huge-error-"):
            return self.send_declared(int(model[len("huge-error-"):]), 100 * 1024 * 1024)
        if model == "long-event":
            self.start_events()
            self.chunk("data: ")
            for _ in range(32):
                self.chunk("x" * 65536)
            self.end_events()
            return
        if model == "huge-body":
            return self.send_declared(200, 9 * 1024 * 1024)
        if model == "huge-chunked":
            self.start_chunked()
            for _ in range(9 * 16):
                self.chunk(" " * 65536)
            self.chunk(self.completion(model, "too late"))
            self.wfile.write(b"0\r\n\r\n")
            return
        if model == "endless-extension":
            self.start_chunked()
            return self.send_endless(b"10;ext=")
        if model == "endless-trailer":
            if stream:
                self.start_chunked(content_type="text/event-stream")
                self.event(model, {"role": "assistant", "content": ""})
            else:
                self.start_chunked()
                self.chunk(self.completion(model, "with a trailer"))
            return self.send_endless(b"0\r\nX-Trailer: ")
        if model == "many-extensions":
            self.start_chunked(content_type="text/event-stream" if stream else "application/json")
            if stream:
                text = "\n" * 2000 + 'data: {"choices": [{"index": 0, "delta": {"content": ' \
                    '"with extensions"}, "finish_reason": "stop"}]}\n\ndata: [DONE]\n\n'
            else:
                text = self.completion(model, "with extensions") + " " * 2000
            for byte in text.encode():
                self.wfile.write(b"1;e=%s\r\n%c\r\n" % (b"x" * 100, byte))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        if model == "drip":
            if stream:
                self.start_events()
                for i in range(200):
                    self.event(model, {"content": f"drip{i} "})
                    time.sleep(0.05)
                self.event(model, finish="stop")
                self.end_events()
            else:
                self.start_chunked()
                for i in range(200):
                    self.chunk(" ")
                    time.sleep(0.05)
                self.chunk(self.completion(model, "dripped"))
                self.wfile.write(b"0\r\n\r\n")
            log(f"finished model={model}")
            return
        if model == "garbage":
            return self.send_json(200, "<html>not json</html>", "text/html")
        if model == "stall":
            time.sleep(5)
            return
        if model in ("cut", "cut-mid"):
            if stream:
                self.start_events()
                if model == "cut-mid":
                    self.event(model, {"role": "assistant", "content": "partial"})
            else:
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b'{"choices": [')
                self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        if model == "error-object":
            error = {"error": {"message": "the model is overloaded", "type": "server_error"}}
            if not stream:
                return self.send_json(200, error)
            self.start_events()
            self.chunk("data: " + json.dumps(error) + "\n\n")
            self.end_events()
            return
        if model == "stall-mid":
            self.start_events()
            self.event(model, {"role": "assistant", "content": "first"})
            time.sleep(5)
            return
        if model == "hold":
            if stream:
                self.start_events()
                self.event(model, {"role": "assistant", "content": "held "})
            else:
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b'{"choices": [')
                self.wfile.flush()
                self.close_connection = True
            deadline = time.time() + 10
            while time.time() < deadline:
                readable, _, _ = select.select([self.connection], [], [], 0.05)
                if readable:
                    try:
                        data = self.connection.recv(1, socket.MSG_PEEK)
                    except OSError:
                        data = b""
                    if not data:
                        log(f"client-gone model={model} closed")
                        return
            log(f"finished model={model}")
            return
        if model == "slow":
            self.start_events()
            for i in range(200):
                self.event(model, {"content": f"tick{i} "})
                time.sleep(0.05)
            self.event(model, finish="stop")
            self.end_events()
            log(f"finished model={model}")
            return
        if model == "params":
            keys = ("temperature", "max_tokens", "max_completion_tokens", "stop", "user",
                    "stream_options")
            text = json.dumps({key: request.get(key) for key in keys}, sort_keys=True)
            return self.send_json(200, {
                "id": "chatcmpl-scripted", "object": "chat.completion", "created": 0,
                "model": model, "choices": [{"index": 0, "finish_reason": "stop",
                                             "message": {"role": "assistant", "content": text}}]})
        if model == "request":
            return self.answer_request(model, request, stream)
        if model == "tools":
            return self.answer_tools(model, request, stream)
        if model == "agent":
            return self.answer_agent(model, request, stream)
        messages = request.get("messages", [])
        first = messages[0] if messages else {"role": "none", "content": ""}
        last_user = next((m["content"] for m in reversed(messages) if m.get("role") == "user"), "")
        text = f"{first['role']}:{first['content']} | {last_user}"
        if model == "transcript":
            log("transcript received " + json.dumps(messages))
            log("transcript request " + json.dumps(request))
            text = " / ".join(f"{m['role']}:{m['content']}" for m in messages
                              if m.get("role") != "system")
        usage = {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18}
        if not stream:
            return self.send_json(200, {
                "id": "chatcmpl-scripted", "object": "chat.completion", "created": 0,
                "model": model, "usage": usage,
                "choices": [{"index": 0, "finish_reason": "stop",
                             "message": {"role": "assistant", "content": text}}]})
        self.start_events()
        self.event(model, {"role": "assistant", "content": ""})
        if model == "transcript":
            pieces = [text[i:i + 5] for i in range(0, len(text), 5)]
        else:
            words = text.split(" ")
            pieces = [word if i == 0 else " " + word for i, word in enumerate(words)]
        for piece in pieces:
            self.event(model, {"content": piece})
        self.event(model, finish="stop")
        if (request.get("stream_options") or {}).get("include_usage"):
            self.event(model, usage=usage)
        self.end_events()

    def answer_request(self, model, request, stream):
        text = json.dumps(request, sort_keys=True)
        logprobs = {"content": [{"token": "x", "logprob": -0.5, "bytes": [120],
                                 "top_logprobs": []}], "refusal": None}
        choices = []
        for index in range(int(request.get("n") or 1)):
            choice = {"index": index, "finish_reason": "stop",
                      "message": {"role": "assistant", "content": text, "refusal": None}}
            if request.get("logprobs"):
                choice["logprobs"] = logprobs
            choices.append(choice)
        usage = {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4,
                 "prompt_tokens_details": {"cached_tokens": 2}}
        if not stream:
            return self.send_json(200, {
                "id": "chatcmpl-scripted", "object": "chat.completion", "created": 0,
                "model": model, "system_fingerprint": "fp_scripted", "choices": choices,
                "usage": usage})
        self.start_events()
        for choice in choices:
            delta = dict(choice["message"])
            self.event(model, delta)
        self.event(model, finish="stop")
        if (request.get("stream_options") or {}).get("include_usage"):
            self.event(model, usage=usage)
        self.end_events()

    def answer_tools(self, model, request, stream):
        messages = request.get("messages", [])
        usage = {"prompt_tokens": 20, "completion_tokens": 9, "total_tokens": 29,
                 "completion_tokens_details": {"reasoning_tokens": 0}}
        if messages and messages[-1].get("role") == "tool":
            last = messages[-1]
            text = f"tool {last.get('tool_call_id')} said: {last.get('content')}"
            if not stream:
                return self.send_json(200, {
                    "id": "chatcmpl-scripted", "object": "chat.completion", "created": 0,
                    "model": model, "usage": usage,
                    "choices": [{"index": 0, "finish_reason": "stop",
                                 "message": {"role": "assistant", "content": text}}]})
            self.start_events()
            self.event(model, {"role": "assistant", "content": text})
            self.event(model, finish="stop")
            self.end_events()
            return
        calls = [("call_scripted_1", '{"city": "Paris", "unit": "celsius"}'),
                 ("call_scripted_2", '{"city": "Oslo", "unit": "celsius"}')]
        if not stream:
            return self.send_json(200, {
                "id": "chatcmpl-scripted", "object": "chat.completion", "created": 0,
                "model": model, "usage": usage,
                "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
                    "role": "assistant", "content": None, "refusal": None,
                    "tool_calls": [{"id": call_id, "type": "function",
                                    "function": {"name": "get_weather", "arguments": arguments}}
                                   for call_id, arguments in calls]}}]})
        self.start_events()
        self.event(model, {"role": "assistant", "content": None})
        for index, (call_id, arguments) in enumerate(calls):
            self.event(model, {"tool_calls": [{"index": index, "id": call_id, "type": "function",
                                               "function": {"name": "get_weather",
                                                            "arguments": ""}}]})
            for start in range(0, len(arguments), 7):
                self.event(model, {"tool_calls": [{"index": index, "function": {
                    "arguments": arguments[start:start + 7]}}]})
        self.event(model, finish="tool_calls")
        if (request.get("stream_options") or {}).get("include_usage"):
            self.event(model, usage=usage)
        self.end_events()


    def answer_agent(self, model, request, stream):
        # The last user message scripts the calls: "call:[{name, arguments}]"
        # calls them once, "loop:[...]" after every result again; a turn that
        # ends in tool results answers "done: <each result> | ...", one with
        # tool_choice "none" "no more tools after <n> results".
        messages = request.get("messages", [])
        offered = [t.get("function", {}).get("name") for t in request.get("tools") or []]
        log("agent tools=" + ",".join(offered) + " contents=" +
            json.dumps([m.get("content") for m in messages]) + " arguments=" +
            json.dumps([c.get("function", {}).get("arguments")
                        for m in messages for c in m.get("tool_calls") or []]) +
            " roles=" + json.dumps([m.get("role") for m in messages]))
        users = [i for i, m in enumerate(messages) if m.get("role") == "user"]
        text = messages[users[-1]].get("content") if users else ""
        results = [m.get("content") for m in messages[(users[-1] if users else 0):]
                   if m.get("role") == "tool"]
        rounds = sum(1 for m in messages[(users[-1] if users else 0):]
                     if m.get("role") == "assistant")
        usage = {"prompt_tokens": 10, "completion_tokens": 2, "total_tokens": 12}
        calls = []
        if request.get("tool_choice") == "none":
            answer = f"no more tools after {len(results)} results"
        elif text.startswith("loop:") or (text.startswith("call:") and not results):
            calls = json.loads(text[5:])
        else:
            answer = "done: " + " | ".join(results)
        message = {"role": "assistant", "content": None if calls else answer}
        if calls:
            message["tool_calls"] = [
                {"id": f"call_{rounds}_{i}", "type": "function",
                 "function": {"name": c["name"],
                              "arguments": c["arguments"] if isinstance(c["arguments"], str)
                              else json.dumps(c["arguments"])}}
                for i, c in enumerate(calls)]
        finish = "tool_calls" if calls else "stop"
        if not stream:
            return self.send_json(200, {
                "id": "chatcmpl-agent", "object": "chat.completion", "created": 0,
                "model": model, "usage": usage,
                "choices": [{"index": 0, "finish_reason": finish, "message": message}]})
        # Streamed: the answer in pieces of 8 characters, each call's arguments
        # in fragments of 7 after a first fragment with its id and name.
        self.start_events()
        self.event(model, {"role": "assistant", "content": None if calls else ""})
        for index, call in enumerate(message.get("tool_calls") or []):
            self.event(model, {"tool_calls": [{"index": index, "id": call["id"],
                                               "type": "function", "function": {
                                                   "name": call["function"]["name"],
                                                   "arguments": ""}}]})
            arguments = call["function"]["arguments"]
            for start in range(0, len(arguments), 7):
                self.event(model, {"tool_calls": [{"index": index, "function": {
                    "arguments": arguments[start:start + 7]}}]})
        if not calls:
            for start in range(0, len(answer), 8):
                self.event(model, {"content": answer[start:start + 8]})
        self.event(model, finish=finish)
        if (request.get("stream_options") or {}).get("include_usage"):
            self.event(model, usage=usage)
        self.end_events()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--alias", action="append", default=[])
    args = parser.parse_args()
    for alias in args.alias:
        name, _, model = alias.partition("=")
        ALIASES[name] = model
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
