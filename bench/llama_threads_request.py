#!/usr/bin/env python3
"""Times a llama-server on loopback: its prompt speed and its generation.

    bench/llama_threads_request.py <port> <prompt words> <tokens> <deadline s>

First a prompt of about <prompt words> tokens answered with one token (cache
off): the engine's own prompt speed. Then a streamed answer of <tokens>
tokens to a short prompt (end of text ignored): the time between the tokens
after the first, as the client sees them arrive, so that every row is
measured alike even where the engine ends an answer early (its output parser
refuses some random text mid-answer). Prints "<generation ms/token>
<prompt tokens/s> <tokens>", with "cut" after them when the deadline (of
each request) came first, and "-" for a figure it could not take.
"""

import http.client
import json
import sys
import time

WORDS = ("the quick brown fox jumps over the lazy dog while a small bird sings "
         "in the old tree beside the river and the wind moves the grass").split()


def post(port, body, deadline):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=deadline)
    conn.request("POST", "/completion", json.dumps(body), {"Content-Type": "application/json"})
    return conn, conn.getresponse()


def prompt_speed(port, words, deadline):
    prompt = " ".join(WORDS[i % len(WORDS)] for i in range(words))
    try:
        conn, resp = post(port, {"prompt": prompt, "n_predict": 1, "cache_prompt": False, "temperature": 0},
                          deadline)
        answer = json.loads(resp.read())
        conn.close()
        return "%.1f" % answer["timings"]["prompt_per_second"], False
    except (TimeoutError, OSError):
        return "-", True
    except (ValueError, KeyError, TypeError):
        return "-", False


def generation(port, tokens, deadline):
    start = time.monotonic()
    end = start + deadline
    arrivals = []
    cut = False
    try:
        conn, resp = post(port, {"prompt": "Once upon a time", "n_predict": tokens, "ignore_eos": True,
                                 "cache_prompt": False, "stream": True, "temperature": 0}, deadline)
        while True:
            if time.monotonic() >= end:
                cut = True
                break
            line = resp.readline()
            if not line:
                break
            if not line.startswith(b"data: "):
                continue
            event = json.loads(line[6:])
            if "error" in event or event.get("stop"):
                break
            if event.get("content") is not None:
                arrivals.append(time.monotonic())
        conn.close()
    except (TimeoutError, OSError):
        cut = True
    if len(arrivals) < 2:
        return "-", len(arrivals), cut
    return "%.3f" % ((arrivals[-1] - arrivals[0]) * 1000 / (len(arrivals) - 1)), len(arrivals), cut


def main():
    port, words, tokens, deadline = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    prompt, prompt_cut = prompt_speed(port, words, deadline)
    gen, got, gen_cut = generation(port, tokens, deadline)
    print("%s %s %d%s" % (gen, prompt, got, " cut" if prompt_cut or gen_cut else ""))


if __name__ == "__main__":
    main()
