"""Reference 8x subsampling stack: 3x3 stride-2 convolution, then two depthwise stride-2 +
pointwise stages, ReLU, optional frame masks and the padding-2 trailing-row rule, then a
linear projection of the flattened channels x frequencies."""
import torch
import torch.nn.functional as F

import ref_io


def run(folder, o):
    t = ref_io.load(folder)
    Fq, T, B, C = (int(o[k]) for k in ("F", "T", "B", "C"))
    pad2, extent = o.get("pad2") == "1", o.get("extent") == "1"
    p = 2 if pad2 else 1
    x = t["mel"].reshape(B, 1, Fq, T).transpose(2, 3)  # (B, 1, T, F)
    masks = "valid_s1" in t
    mask = lambda name, y: y * t[name].reshape(B, 1, -1, 1)
    want = [T, Fq]

    def trim(y):
        # zero the extra trailing row (time) / column (frequency) the padding can add
        want[0], want[1] = want[0] // 2 + 1, want[1] // 2 + 1
        y = y.clone()
        y[:, :, want[0] :, :] = 0
        y[:, :, :, want[1] :] = 0
        return y

    b = lambda n: t.get(n)
    y = F.relu(F.conv2d(x, t["conv0_w"].reshape(C, 1, 3, 3), b("conv0_b"), stride=2, padding=p))
    if masks:
        y = mask("valid_s1", y)
    if pad2:
        y = trim(y)
    for s, (dw, pw) in enumerate((("conv2", "conv3"), ("conv5", "conv6"))):
        y = F.conv2d(y, t[dw + "_w"].reshape(C, 1, 3, 3), b(dw + "_b"), stride=2, padding=p, groups=C)
        if masks and extent:
            y = mask(f"valid_s{s + 2}", y)
        y = F.relu(F.conv2d(y, t[pw + "_w"].reshape(C, C, 1, 1), b(pw + "_b")))
        if masks:
            y = mask(f"extent_s{s + 2}" if extent else f"valid_s{s + 2}", y)
        if pad2 and s == 0:
            y = trim(y)
    if pad2:
        want[0], want[1] = want[0] // 2 + 1, want[1] // 2 + 1
        y = y[:, :, : want[0], : want[1]]
    Bn, Cn, Tn, Fn = y.shape
    flat = y.permute(0, 2, 1, 3).reshape(B, Tn, Cn * Fn)
    out = flat @ t["out_w"].T
    if "out_b" in t:
        out = out + t["out_b"]
    ref_io.save(folder, out)


for case in ref_io.cases():
    run(*case)
