#!/usr/bin/env python3
# Writes tiny.gguf into the given folder: a "llama" model of two layers, width 32, four
# attention heads (two for keys and values), a character vocabulary and a chat template. It
# is small enough to load in a second on any machine, and its weights make every answer
# non-empty: the end-of-text and byte tokens always score far below the printable letters.
# Run with the gguf-py of the llama.cpp source on PYTHONPATH.
import sys

import numpy as np
from gguf import GGUFWriter, TokenType

out = sys.argv[1]
width, layers, heads, heads_kv, ffn, context = 32, 2, 4, 2, 64, 4096
head_dim = width // heads

letters = [chr(c) for c in range(ord("a"), ord("z") + 1)]
letters += [chr(c) for c in range(ord("а"), ord("я") + 1)] + ["ё"]
tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
types = [TokenType.UNKNOWN, TokenType.CONTROL, TokenType.CONTROL] + [TokenType.BYTE] * 256
for piece in ["▁"] + letters:
    tokens.append(piece)
    types.append(TokenType.NORMAL)
vocab = len(tokens)

w = GGUFWriter(f"{out}/tiny.gguf", "llama")
w.add_name("Tiny")
w.add_context_length(context)
w.add_embedding_length(width)
w.add_block_count(layers)
w.add_feed_forward_length(ffn)
w.add_head_count(heads)
w.add_head_count_kv(heads_kv)
w.add_rope_dimension_count(head_dim)
w.add_layer_norm_rms_eps(1e-5)
w.add_vocab_size(vocab)
w.add_tokenizer_model("llama")
w.add_token_list(tokens)
w.add_token_scores([0.0] * vocab)
w.add_token_types(types)
w.add_unk_token_id(0)
w.add_bos_token_id(1)
w.add_eos_token_id(2)
w.add_add_bos_token(True)
w.add_chat_template(
    "{% for m in messages %}{{ m['role'] }}: {{ m['content'] }}\n{% endfor %}"
    "{% if add_generation_prompt %}assistant: {% endif %}"
)

rng = np.random.default_rng(7)


def small(*shape):
    return (rng.standard_normal(shape) * 0.01).astype(np.float32)


# Dimension 0 of the residual stream is a large constant that the layers barely touch, so
# after the final norm it is always strongly positive; the output row of every token reads
# it with the sign that token should get.
embed = small(vocab, width)
embed[:, 0] = 10.0
w.add_tensor("token_embd.weight", embed)
for i in range(layers):
    w.add_tensor(f"blk.{i}.attn_norm.weight", np.ones(width, dtype=np.float32))
    w.add_tensor(f"blk.{i}.attn_q.weight", small(width, width))
    w.add_tensor(f"blk.{i}.attn_k.weight", small(heads_kv * head_dim, width))
    w.add_tensor(f"blk.{i}.attn_v.weight", small(heads_kv * head_dim, width))
    w.add_tensor(f"blk.{i}.attn_output.weight", small(width, width))
    w.add_tensor(f"blk.{i}.ffn_norm.weight", np.ones(width, dtype=np.float32))
    w.add_tensor(f"blk.{i}.ffn_gate.weight", small(ffn, width))
    w.add_tensor(f"blk.{i}.ffn_up.weight", small(ffn, width))
    w.add_tensor(f"blk.{i}.ffn_down.weight", small(width, ffn))
w.add_tensor("output_norm.weight", np.ones(width, dtype=np.float32))
head = (rng.standard_normal((vocab, width)) * 0.5).astype(np.float32)
head[:, 0] = [1.0 if t == TokenType.NORMAL else -1.0 for t in types]
w.add_tensor("output.weight", head)

w.write_header_to_file()
w.write_kv_data_to_file()
w.write_tensors_to_file()
w.close()
