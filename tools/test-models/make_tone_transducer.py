#!/usr/bin/python3
"""Writes a tiny deterministic offline transducer whose "words" are tone bursts.

    make_tone_transducer.py OUT_DIR

OUT_DIR receives encoder.onnx, decoder.onnx, joiner.onnx and tokens.txt in the
NeMo transducer shape the speech library loads for the production model
(64 log-mel bins, 0-8000 Hz). Each word is a pure tone:

    ▁да 400 Hz, ▁нет 700 Hz, ▁при 1200 Hz, вет 2000 Hz, ▁мир 3200 Hz, ▁тест 5000 Hz

so bursts of 1200, 2000 and 3200 Hz separated by short gaps read as
"привет мир". A word is emitted once when its tone starts; silence, noise and
the same word again right after itself give nothing.

How it works:
  encoder  for every word, the log-mel contrast between the two bins nearest its
           tone and the bins three to five places away (weights sum to zero, so a
           flat spectrum gives 0), averaged over 4 frames (subsampling 4), clipped
           to +-30.
  decoder  one-hot of the last emitted word (blank gives zeros); states pass
           through.
  joiner   logit(word) = contrast(word) - 100 * [word was the last word];
           logit(blank) = max(THRESHOLD, contrast(last word) + MARGIN), so a
           word is emitted when its tone is loud enough and stronger than the
           tone of the word before it.

Only numpy and onnx are needed; the output is the same on every run.
"""

import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WORDS = [
    ("▁да", 400.0),
    ("▁нет", 700.0),
    ("▁при", 1200.0),
    ("вет", 2000.0),
    ("▁мир", 3200.0),
    ("▁тест", 5000.0),
]
NUM_BINS = 64
LOW_HZ = 0.0
HIGH_HZ = 8000.0
SUBSAMPLING = 4
THRESHOLD = 6.0
MARGIN = 0.5
W = len(WORDS)
V = W + 1  # with blank, which is the last id
BLANK = V - 1
OPSET = [helper.make_opsetid("", 17)]


def mel(hz):
    return 1127.0 * math.log(1.0 + hz / 700.0)


def bin_centres():
    lo, hi = mel(LOW_HZ), mel(HIGH_HZ)
    delta = (hi - lo) / (NUM_BINS + 1)
    return [700.0 * (math.exp((lo + (i + 1) * delta) / 1127.0) - 1.0) for i in range(NUM_BINS)]


def contrast_matrix():
    centres = bin_centres()
    c = np.zeros((NUM_BINS, W), dtype=np.float32)
    for k, (_, hz) in enumerate(WORDS):
        order = sorted(range(NUM_BINS), key=lambda i: abs(centres[i] - hz))
        near = sorted(order[:2])
        far = set()
        for n in near:
            for d in (3, 4, 5):
                for b in (n - d, n + d):
                    if 0 <= b < NUM_BINS and b not in near and abs(b - near[0]) >= 3 and abs(b - near[-1]) >= 3:
                        far.add(b)
        for b in near:
            c[b, k] += 1.0 / len(near)
        for b in far:
            c[b, k] -= 1.0 / len(far)
    return c


def save(model, path):
    onnx.checker.check_model(model)
    onnx.save(model, path)


def encoder(path):
    c = contrast_matrix()
    weight = np.repeat(c.T[:, :, None], SUBSAMPLING, axis=2) / SUBSAMPLING  # (W, 64, 4)
    inits = [
        numpy_helper.from_array(weight.astype(np.float32), "weight"),
        numpy_helper.from_array(np.array(-30.0, dtype=np.float32), "lo"),
        numpy_helper.from_array(np.array(30.0, dtype=np.float32), "hi"),
        numpy_helper.from_array(np.array([SUBSAMPLING - 1], dtype=np.int64), "round_up"),
        numpy_helper.from_array(np.array([SUBSAMPLING], dtype=np.int64), "factor"),
    ]
    nodes = [
        helper.make_node("Conv", ["audio_signal", "weight"], ["raw"],
                         kernel_shape=[SUBSAMPLING], strides=[SUBSAMPLING], pads=[0, SUBSAMPLING - 1]),
        helper.make_node("Clip", ["raw", "lo", "hi"], ["outputs"]),
        helper.make_node("Add", ["length", "round_up"], ["padded_length"]),
        helper.make_node("Div", ["padded_length", "factor"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes, "tone_encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", NUM_BINS, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["N"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", W, "T_out"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"])],
        inits)
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="voxmerin-tools")
    model.ir_version = 8
    meta = {
        "model_type": "EncDecRNNTBPEModel",
        "vocab_size": str(V - 1),
        "subsampling_factor": str(SUBSAMPLING),
        "pred_rnn_layers": "1",
        "pred_hidden": "1",
        "normalize_type": "NA",
        "feat_dim": str(NUM_BINS),
        "is_giga_am": "1",
    }
    helper.set_model_props(model, meta)
    save(model, path)


def decoder(path):
    table = np.zeros((V, W), dtype=np.float32)
    table[:W, :] = np.eye(W, dtype=np.float32)  # blank gives zeros
    inits = [numpy_helper.from_array(table, "table")]
    nodes = [
        helper.make_node("Gather", ["table", "targets"], ["embedded"], axis=0),  # (N, U, W)
        helper.make_node("Transpose", ["embedded"], ["decoder_out"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["target_length"], ["decoder_out_length"]),
        helper.make_node("Identity", ["state0"], ["next_state0"]),
        helper.make_node("Identity", ["state1"], ["next_state1"]),
    ]
    graph = helper.make_graph(
        nodes, "tone_decoder",
        [helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", "U"]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("state0", TensorProto.FLOAT, [1, "N", 1]),
         helper.make_tensor_value_info("state1", TensorProto.FLOAT, [1, "N", 1])],
        [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", W, "U"]),
         helper.make_tensor_value_info("decoder_out_length", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("next_state0", TensorProto.FLOAT, [1, "N", 1]),
         helper.make_tensor_value_info("next_state1", TensorProto.FLOAT, [1, "N", 1])],
        inits)
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="voxmerin-tools")
    model.ir_version = 8
    save(model, path)


def joiner(path):
    from_encoder = np.zeros((W, V), dtype=np.float32)
    from_encoder[:, :W] = np.eye(W, dtype=np.float32)
    repeat_penalty = np.zeros((W, V), dtype=np.float32)
    repeat_penalty[:, :W] = -100.0 * np.eye(W, dtype=np.float32)
    blank_only = np.zeros((V,), dtype=np.float32)
    blank_only[BLANK] = 1.0
    inits = [
        numpy_helper.from_array(from_encoder, "from_encoder"),
        numpy_helper.from_array(repeat_penalty, "repeat_penalty"),
        numpy_helper.from_array(blank_only, "blank_only"),
        numpy_helper.from_array(np.array(THRESHOLD, dtype=np.float32), "threshold"),
        numpy_helper.from_array(np.array(MARGIN, dtype=np.float32), "margin"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2"),
        numpy_helper.from_array(np.array([3], dtype=np.int64), "axis3"),
    ]
    nodes = [
        # word logits: the contrast of each word, minus the penalty for the last word
        helper.make_node("Transpose", ["encoder_outputs"], ["enc_t"], perm=[0, 2, 1]),  # (N, T, W)
        helper.make_node("MatMul", ["enc_t", "from_encoder"], ["enc_v"]),  # (N, T, V)
        helper.make_node("Unsqueeze", ["enc_v", "axis2"], ["enc_4"]),  # (N, T, 1, V)
        helper.make_node("Transpose", ["decoder_outputs"], ["dec_t"], perm=[0, 2, 1]),  # (N, U, W)
        helper.make_node("MatMul", ["dec_t", "repeat_penalty"], ["dec_v"]),  # (N, U, V)
        helper.make_node("Unsqueeze", ["dec_v", "axis1"], ["dec_4"]),  # (N, 1, U, V)
        helper.make_node("Add", ["enc_4", "dec_4"], ["words"]),  # (N, T, U, V)
        # blank logit: max(threshold, contrast of the last word + margin)
        helper.make_node("MatMul", ["enc_t", "decoder_outputs"], ["last_strength"]),  # (N, T, U)
        helper.make_node("Add", ["last_strength", "margin"], ["last_margin"]),
        helper.make_node("Max", ["last_margin", "threshold"], ["blank_logit"]),
        helper.make_node("Unsqueeze", ["blank_logit", "axis3"], ["blank_4"]),  # (N, T, U, 1)
        helper.make_node("Mul", ["blank_4", "blank_only"], ["blank"]),  # (N, T, U, V)
        helper.make_node("Add", ["words", "blank"], ["outputs"]),
    ]
    graph = helper.make_graph(
        nodes, "tone_joiner",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["N", W, "T"]),
         helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, ["N", W, "U"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", "T", "U", V])],
        inits)
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="voxmerin-tools")
    model.ir_version = 8
    save(model, path)


def tokens(path):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for i, (symbol, _) in enumerate(WORDS):
            f.write(f"{symbol} {i}\n")
        f.write(f"<blk> {BLANK}\n")


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make_tone_transducer.py OUT_DIR\n")
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    encoder(os.path.join(out, "encoder.onnx"))
    decoder(os.path.join(out, "decoder.onnx"))
    joiner(os.path.join(out, "joiner.onnx"))
    tokens(os.path.join(out, "tokens.txt"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
