#!/usr/bin/env python3
"""Writes a llama-architecture GGUF with random Q8_0 weights, for benchmarks.

    bench/make_llama_gguf.py <tokenizer.gguf> <out.gguf> [--layers N] [--width N]

The tokenizer (its vocabulary, scores, token types, special ids and chat
template) is copied from <tokenizer.gguf>, the tiny test model; the shape is
that of a small modern model (GQA with a quarter of the heads for keys and
values, SwiGLU feed-forward), 20 layers of width 1024 by default, about 310 MB.
Its text is nonsense, but every token reads all of its weights, as a real
model's does, so the engine's speed on it is a real model's of its size. The
weights come from a fixed seed: the same arguments write the same file. The
file is written beside <out.gguf> and renamed into place once whole.
"""

import argparse
import os
import random
import struct
import sys

GGUF_MAGIC = b"GGUF"
ALIGNMENT = 32

# GGUF metadata value types.
T_UINT32, T_FLOAT32, T_STRING, T_ARRAY = 4, 6, 8, 9
SCALAR_SIZES = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8}

# Tensor types.
F32, Q8_0 = 0, 8
Q8_0_BLOCK = 32  # values per block
Q8_0_BYTES = 34  # a float16 scale and 32 signed bytes
FILE_TYPE_Q8_0 = 7

# The metadata copied from the tokenizer's file, as it is there.
COPIED_PREFIX = "tokenizer."
# Bounds on what is read from that file: it is ours, but a wrong path should
# fail with a message, not with an endless read.
MAX_KEYS = 4096
MAX_STRING = 1 << 26
MAX_ARRAY = 1 << 24


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if n < 0 or self.at + n > len(self.data):
            raise ValueError("the file ends inside its metadata")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def string(self):
        n = self.u64()
        if n > MAX_STRING:
            raise ValueError("a metadata text longer than %d bytes" % MAX_STRING)
        return self.take(n).decode("utf-8")

    def skip_value(self, kind):
        if kind in SCALAR_SIZES:
            self.take(SCALAR_SIZES[kind])
        elif kind == T_STRING:
            n = self.u64()
            if n > MAX_STRING:
                raise ValueError("a metadata text longer than %d bytes" % MAX_STRING)
            self.take(n)
        elif kind == T_ARRAY:
            inner, n = self.u32(), self.u64()
            if n > MAX_ARRAY or inner == T_ARRAY:
                raise ValueError("an array the tokenizer never holds")
            if inner in SCALAR_SIZES:
                self.take(SCALAR_SIZES[inner] * n)
            else:
                for _ in range(n):
                    self.skip_value(inner)
        else:
            raise ValueError("unknown metadata type %d" % kind)


def tokenizer_entries(path):
    """The raw bytes of each tokenizer.* metadata entry of a GGUF file."""
    with open(path, "rb") as f:
        data = f.read()
    r = Reader(data)
    if r.take(4) != GGUF_MAGIC:
        raise ValueError("%s is no GGUF file" % path)
    if r.u32() != 3:
        raise ValueError("%s is not GGUF version 3" % path)
    r.u64()  # tensors
    keys = r.u64()
    if keys > MAX_KEYS:
        raise ValueError("%s claims %d metadata keys" % (path, keys))
    out = []
    for _ in range(keys):
        start = r.at
        key = r.string()
        r.skip_value(r.u32())
        if key.startswith(COPIED_PREFIX):
            out.append(data[start:r.at])
    if not out:
        raise ValueError("%s holds no tokenizer" % path)
    return out


def gguf_string(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def kv_u32(key, v):
    return gguf_string(key) + struct.pack("<II", T_UINT32, v)


def kv_f32(key, v):
    return gguf_string(key) + struct.pack("<If", T_FLOAT32, v)


def kv_str(key, v):
    return gguf_string(key) + struct.pack("<I", T_STRING) + gguf_string(v)


def tensors(width, layers, ff, kv_width, vocab):
    """(name, dims, type) of a llama model, dims innermost first."""
    out = [("token_embd.weight", (width, vocab), Q8_0),
           ("output_norm.weight", (width,), F32),
           ("output.weight", (width, vocab), Q8_0)]
    for i in range(layers):
        b = "blk.%d." % i
        out += [(b + "attn_norm.weight", (width,), F32),
                (b + "attn_q.weight", (width, width), Q8_0),
                (b + "attn_k.weight", (width, kv_width), Q8_0),
                (b + "attn_v.weight", (width, kv_width), Q8_0),
                (b + "attn_output.weight", (width, width), Q8_0),
                (b + "ffn_norm.weight", (width,), F32),
                (b + "ffn_gate.weight", (width, ff), Q8_0),
                (b + "ffn_up.weight", (width, ff), Q8_0),
                (b + "ffn_down.weight", (ff, width), Q8_0)]
    return out


def nbytes(dims, kind):
    n = 1
    for d in dims:
        n *= d
    return n * 4 if kind == F32 else n // Q8_0_BLOCK * Q8_0_BYTES


def pad(n):
    return (ALIGNMENT - n % ALIGNMENT) % ALIGNMENT


def tensor_data(rng, dims, kind):
    if kind == F32:  # the norms: ones
        n = nbytes(dims, kind) // 4
        return struct.pack("<f", 1.0) * n
    size = nbytes(dims, kind)
    blocks = size // Q8_0_BYTES
    buf = bytearray(rng.randbytes(size))
    # One scale for every block, so that the weights' spread is about 0.02,
    # as a trained model's: the activations stay finite through the layers.
    scale = struct.pack("<e", 0.02 / 74.0)
    buf[0::Q8_0_BYTES] = scale[0:1] * blocks
    buf[1::Q8_0_BYTES] = scale[1:2] * blocks
    return bytes(buf)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("tokenizer")
    p.add_argument("out")
    p.add_argument("--layers", type=int, default=20)
    p.add_argument("--width", type=int, default=1024)
    a = p.parse_args()
    if not 1 <= a.layers <= 128 or a.width % 256 or not 256 <= a.width <= 8192:
        sys.exit("make_llama_gguf: --layers is 1..128, --width a multiple of 256 in 256..8192")
    width, layers = a.width, a.layers
    heads = width // 64
    kv_heads = max(1, heads // 4)
    ff = (width * 11 // 4 + 255) // 256 * 256
    vocab = 32000

    try:
        copied = tokenizer_entries(a.tokenizer)
    except (OSError, ValueError, UnicodeDecodeError) as e:
        sys.exit("make_llama_gguf: %s" % e)
    meta = [kv_str("general.architecture", "llama"),
            kv_str("general.name", "random-llama-%dx%d-q8_0" % (layers, width)),
            kv_u32("general.file_type", FILE_TYPE_Q8_0),
            kv_u32("llama.context_length", 4096),
            kv_u32("llama.embedding_length", width),
            kv_u32("llama.block_count", layers),
            kv_u32("llama.feed_forward_length", ff),
            kv_u32("llama.attention.head_count", heads),
            kv_u32("llama.attention.head_count_kv", kv_heads),
            kv_u32("llama.rope.dimension_count", 64),
            kv_f32("llama.attention.layer_norm_rms_epsilon", 1e-5)] + copied
    infos = tensors(width, layers, ff, kv_heads * 64, vocab)

    head = bytearray(GGUF_MAGIC + struct.pack("<IQQ", 3, len(infos), len(meta)))
    for entry in meta:
        head += entry
    offset = 0
    for name, dims, kind in infos:
        head += gguf_string(name) + struct.pack("<I", len(dims))
        head += struct.pack("<%dQ" % len(dims), *dims) + struct.pack("<IQ", kind, offset)
        offset += nbytes(dims, kind)
        offset += pad(offset)
    head += b"\0" * pad(len(head))

    rng = random.Random(20261229)
    tmp = a.out + ".part"
    with open(tmp, "wb") as f:
        f.write(head)
        for _, dims, kind in infos:
            data = tensor_data(rng, dims, kind)
            f.write(data)
            f.write(b"\0" * pad(len(data)))
    os.replace(tmp, a.out)
    print("%s: %d layers, width %d, %.0f MB" % (a.out, layers, width, os.path.getsize(a.out) / 1e6))


if __name__ == "__main__":
    main()
