#!/usr/bin/env python3
"""The Python peer of the hit-path benchmarks: asyncio `await` of a coroutine
that looks a pipeline up in a dict keyed by (chatbot id, model id), over the
same 10k keys of 36-character ids as BM_AgetPipelineCycling, with the ids of
each look-up made afresh (as a request's would be), so that their hashes are
computed on every look-up as ours are. Also the dict's heap per entry.

    python3 bench/python_peer.py
"""

import asyncio
import random
import sys
import time
import tracemalloc

KEYS = 10_000
MODELS = 3
ROUNDS = 3


def uuid_like(seed: int) -> str:
    rng = random.Random(seed)
    h = "%032x" % rng.getrandbits(128)
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


def fleet(chatbots: int):
    models = [uuid_like(1_000_000 + k) for k in range(MODELS)]
    return [(uuid_like(i), m) for i in range(chatbots) for m in models]


async def hits(cache, requests):
    async def aget_pipeline(chatbot, model):
        return cache[(chatbot, model)]

    start = time.perf_counter()
    for chatbot, model in requests:
        # Fresh str objects, as a request's ids are: their hash is not cached yet.
        await aget_pipeline(chatbot.encode().decode(), model.encode().decode())
    return (time.perf_counter() - start) / len(requests)


def fresh_cost(requests):
    start = time.perf_counter()
    for chatbot, model in requests:
        chatbot.encode().decode()
        model.encode().decode()
    return (time.perf_counter() - start) / len(requests)


def main():
    keys = fleet(KEYS // MODELS + 1)[:KEYS]
    pipeline = object()
    cache = {key: pipeline for key in keys}
    requests = keys * 10
    random.Random(42).shuffle(requests)
    per_hit = sorted(asyncio.run(hits(cache, requests)) for _ in range(ROUNDS))[ROUNDS // 2]
    making_ids = sorted(fresh_cost(requests) for _ in range(ROUNDS))[ROUNDS // 2]
    print(f"python {sys.version.split()[0]}: await dict hit, fresh ids, 10k keys cycling: "
          f"{per_hit * 1e9:.0f} ns ({(per_hit - making_ids) * 1e9:.0f} ns without making the ids)")

    # Heap per entry of a dict of 100k chatbots x 3 models keyed by tuples of
    # the ids themselves (shared with the configuration) and of copied ids.
    ids = fleet(100_000)
    for label, copy in (("shared ids", False), ("copied ids", True)):
        tracemalloc.start()
        base = tracemalloc.get_traced_memory()[0]
        table = {((c.encode().decode(), m.encode().decode()) if copy else (c, m)): pipeline
                 for c, m in ids}
        used = tracemalloc.get_traced_memory()[0] - base
        tracemalloc.stop()
        print(f"python dict keyed by tuples of {label}: {used / len(table):.0f} B per entry")
        del table


if __name__ == "__main__":
    main()
