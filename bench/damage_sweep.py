#!/usr/bin/env python3
"""The byte surgery, the runs and the verdicts of bench/damage_sweep.sh (see its header).

  damage_sweep.py prepare WORK CONVERT            frame hashes and decoder messages of the clips
  damage_sweep.py plan WORK COUNT SEED            the damaged cases, one JSON line each
  damage_sweep.py case WORK CONVERT FIRST [N]     make, run and judge cases FIRST..FIRST+N-1
  damage_sweep.py report WORK CONVERT             the table, the causes and the reproducers
  damage_sweep.py apply HEALTHY DAMAGED EDITS     one case's edits (the JSON of its plan line)
  damage_sweep.py compare WORK_A WORK_B           the cases two sweeps of one plan decide
                                                  differently (exit status and output bytes of
                                                  the main run, class, determinism, seeks)

WORK holds healthy/ (clips.tsv: clip, frames; CLIP.EXT; CLIP.yuv, the healthy output),
plan.jsonl, results/ and tmp/. Python 3 standard library only.
"""

import concurrent.futures
import hashlib
import json
import os
import random
import re
import resource
import shutil
import struct
import subprocess
import sys

TIMEOUT = 30  # seconds for one run; a healthy clip takes about 0.1 s
MEMORY_LIMIT = 4 << 30  # address space per run; a small clip needs some 100 MB
FFMPEG_TIMEOUT = 60

# The thread counts and core sets of the determinism runs; each pair is run twice.
DETERMINISM = [(threads, cores) for threads in (1, 2, 4) for cores in ("cpu0", "all")] * 2


# ---------------------------------------------------------------------------------------
# Edits: a damaged file is the healthy one with a list of edits applied in order.
#   ["set", offset, hex]   overwrite bytes      ["trunc", length]    cut the file short
#   ["del", offset, len]   remove bytes         ["dup", offset, len] repeat bytes after them


def apply_edits(data, edits):
    data = bytearray(data)
    for edit in edits:
        op = edit[0]
        if op == "set":
            raw = bytes.fromhex(edit[2])
            data[edit[1]:edit[1] + len(raw)] = raw
        elif op == "trunc":
            del data[edit[1]:]
        elif op == "del":
            del data[edit[1]:edit[1] + edit[2]]
        elif op == "dup":
            data[edit[1] + edit[2]:edit[1] + edit[2]] = data[edit[1]:edit[1] + edit[2]]
        else:
            raise ValueError("unknown edit " + op)
    return bytes(data)


def edits_as_shell(healthy, damaged, edits):
    """The edits as a shell command line (cp, dd, truncate, head, tail)."""
    steps = ["cp %s %s" % (healthy, damaged)]
    for edit in edits:
        op = edit[0]
        if op == "set":
            raw = bytes.fromhex(edit[2])
            steps.append("printf '%s' | dd of=%s bs=1 seek=%d conv=notrunc status=none" %
                         ("".join("\\x%02x" % b for b in raw), damaged, edit[1]))
        elif op == "trunc":
            steps.append("truncate -s %d %s" % (edit[1], damaged))
        elif op == "del":
            steps.append("{ head -c %d %s; tail -c +%d %s; } > %s.t && mv %s.t %s" %
                         (edit[1], damaged, edit[1] + edit[2] + 1, damaged, damaged, damaged,
                          damaged))
        elif op == "dup":
            end = edit[1] + edit[2]
            steps.append("{ head -c %d %s; tail -c +%d %s | head -c %d; tail -c +%d %s; } > %s.t"
                         " && mv %s.t %s" % (end, damaged, edit[1] + 1, damaged, edit[2],
                                             end + 1, damaged, damaged, damaged, damaged))
    return " && ".join(steps)


# ---------------------------------------------------------------------------------------
# Container structure, as much as the damage needs.


def mp4_boxes(data, start, end, path, out):
    """Every box under start..end as (path, payload start, payload end)."""
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        head = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            head = 16
        elif size == 0:
            size = end - pos
        if size < head or pos + size > end:
            break
        name = path + "/" + kind.decode("latin-1")
        out.append((name, pos + head, pos + size))
        if kind in (b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf"):
            mp4_boxes(data, pos + head, pos + size, name, out)
        pos += size
    return out


def ebml_vint(data, pos, keep_marker):
    first = data[pos]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    if length > 8:
        return None, 1
    value = first if keep_marker else first & (0xFF >> length)
    for b in data[pos + 1:pos + length]:
        value = (value << 8) | b
    if not keep_marker and value == (1 << (7 * length)) - 1:
        value = -1  # unknown size
    return value, length


def ebml_elements(data, start, end, out, depth=0):
    """Elements under start..end as (id, header start, payload start, payload end, depth)."""
    pos = start
    while pos < end:
        eid, idlen = ebml_vint(data, pos, True)
        if eid is None or pos + idlen >= end:
            break
        size, sizelen = ebml_vint(data, pos + idlen, False)
        if size is None:
            break
        payload = pos + idlen + sizelen
        stop = end if size < 0 else payload + size
        if stop > end:
            break
        out.append((eid, pos, payload, stop, depth))
        if eid in (0x18538067, 0x1F43B675, 0xA0):  # Segment, Cluster, BlockGroup
            ebml_elements(data, payload, stop, out, depth + 1)
        pos = stop
    return out


def start_codes(data, start=0):
    """Offsets of the 00 00 01 start codes from start on."""
    found = []
    pos = data.find(b"\x00\x00\x01", start)
    while pos >= 0:
        found.append(pos)
        pos = data.find(b"\x00\x00\x01", pos + 3)
    return found


def nal_units(data, hevc):
    """(start code offset, end, type) of each NAL unit of an Annex B stream."""
    codes = start_codes(data)
    units = []
    for i, pos in enumerate(codes):
        end = codes[i + 1] if i + 1 < len(codes) else len(data)
        if end > pos and data[end - 1] == 0 and i + 1 < len(codes):
            end -= 1  # the leading zero of a four-byte start code
        header = data[pos + 3] if pos + 3 < len(data) else 0
        kind = (header >> 1) & 0x3F if hevc else header & 0x1F
        units.append((pos, end, kind))
    return units


def ts_packets(data):
    """(offset, pid, payload unit start, continuity counter, payload offset) per packet."""
    packets = []
    for pos in range(0, len(data) - 187, 188):
        if data[pos] != 0x47:
            continue
        pid = ((data[pos + 1] & 0x1F) << 8) | data[pos + 2]
        pusi = bool(data[pos + 1] & 0x40)
        afc = (data[pos + 3] >> 4) & 3
        payload = pos + 4
        if afc & 2:
            payload += 1 + data[pos + 4]
        packets.append((pos, pid, pusi, data[pos + 3] & 0x0F, payload if afc & 1 else None))
    return packets


def pes_pts_offsets(data, starts):
    """Offsets of the PTS fields of the video PES headers that begin at starts."""
    offsets = []
    for pos in starts:
        if data[pos:pos + 4] != b"\x00\x00\x01\xe0" or pos + 14 > len(data):
            continue
        if data[pos + 6] & 0xC0 == 0x80 and data[pos + 7] & 0x80:
            offsets.append(pos + 9)
    return offsets


# ---------------------------------------------------------------------------------------
# The damage. Each maker takes (rng, data, facts) and gives edits, or None where the clip
# has no place for it.


def flip_bit(rng, data, facts):
    pos = rng.randrange(facts["header_end"], len(data))
    return [["set", pos, "%02x" % (data[pos] ^ (1 << rng.randrange(8)))]]


def flip_byte(rng, data, facts):
    pos = rng.randrange(facts["header_end"], len(data))
    return [["set", pos, "%02x" % (data[pos] ^ rng.randrange(1, 256))]]


def truncate(rng, data, facts):
    return [["trunc", rng.randrange(facts["header_end"], len(data))]]


def set32(pos, value):
    return ["set", pos, "%08x" % (value & 0xFFFFFFFF)]


def mp4_box(facts, name):
    for path, start, end in facts["boxes"]:
        if path.endswith("/" + name) and "/trak/" in path:
            return start, end
    return None


def mp4_stsz_huge(rng, data, facts):
    box = mp4_box(facts, "stsz")
    count = struct.unpack(">I", data[box[0] + 8:box[0] + 12])[0]
    entry = box[0] + 12 + 4 * rng.randrange(count)
    return [set32(entry, rng.choice([0x7FFFFFFF, 0xFFFFFFFF, 0x01000000, len(data)]))]


def mp4_stsz_count1(rng, data, facts):
    return [set32(mp4_box(facts, "stsz")[0] + 8, 1)]


def mp4_stsz_count(rng, data, facts):
    box = mp4_box(facts, "stsz")
    count = struct.unpack(">I", data[box[0] + 8:box[0] + 12])[0]
    value = rng.choice([0, count - 1, count + 1, rng.randrange(2, count)])
    return None if value == count else [set32(box[0] + 8, value)]


def mp4_stsz_entry(rng, data, facts):
    box = mp4_box(facts, "stsz")
    count = struct.unpack(">I", data[box[0] + 8:box[0] + 12])[0]
    entry = box[0] + 12 + 4 * rng.randrange(count)
    size = struct.unpack(">I", data[entry:entry + 4])[0]
    return [set32(entry, max(0, size + rng.choice([-1, 1]) * rng.randrange(1, 200)))]


def mp4_table_entry(rng, data, facts, name, width, fields):
    """A random field of a random entry of a table box (count at +4, entries from +8)."""
    box = mp4_box(facts, name)
    if box is None:
        return None
    count = struct.unpack(">I", data[box[0] + 4:box[0] + 8])[0]
    if rng.random() < 0.2 or count == 0:
        return [set32(box[0] + 4, rng.choice([0, count + 1, count - 1, count * 2 + 7]))]
    field = box[0] + 8 + width * rng.randrange(count) + 4 * rng.randrange(fields)
    value = struct.unpack(">I", data[field:field + 4])[0]
    return [set32(field, rng.choice([0, 1, value + 1, value - 1, value * 3 + 5, 0x7FFFFFFF]))]


def mp4_stsc(rng, data, facts):
    return mp4_table_entry(rng, data, facts, "stsc", 12, 3)


def mp4_stts(rng, data, facts):
    return mp4_table_entry(rng, data, facts, "stts", 8, 2)


def mp4_ctts(rng, data, facts):
    return mp4_table_entry(rng, data, facts, "ctts", 8, 2)


def mp4_ctts_shift(rng, data, facts):
    """One display offset moved by a few frame durations, less than the far limit."""
    box, times = mp4_box(facts, "ctts"), mp4_box(facts, "stts")
    if box is None or times is None:
        return None
    count = struct.unpack(">I", data[box[0] + 4:box[0] + 8])[0]
    step = struct.unpack(">I", data[times[0] + 12:times[0] + 16])[0]
    field = box[0] + 8 + 8 * rng.randrange(count) + 4
    value = struct.unpack(">I", data[field:field + 4])[0]
    return [set32(field, value + rng.choice([-1, 1]) * rng.randrange(1, 32) * step)]


def mp4_stss(rng, data, facts):
    return mp4_table_entry(rng, data, facts, "stss", 4, 1)


def mp4_stco(rng, data, facts):
    box = mp4_box(facts, "stco")
    if box is None:
        return None
    count = struct.unpack(">I", data[box[0] + 4:box[0] + 8])[0]
    entry = box[0] + 8 + 4 * rng.randrange(count)
    value = struct.unpack(">I", data[entry:entry + 4])[0]
    return [set32(entry, value + rng.choice([-1, 1]) * rng.randrange(1, 500))]


def mp4_mdhd_timescale0(rng, data, facts):
    box = mp4_box(facts, "mdhd")
    return [set32(box[0] + (20 if data[box[0]] == 1 else 12), 0)]


def mkv_blocks(facts):
    return [e for e in facts["elements"] if e[0] == 0xA3]


def mkv_clusters(facts):
    return [e for e in facts["elements"] if e[0] == 0x1F43B675]


def mkv_block_track(rng, data, facts):
    block = rng.choice(mkv_blocks(facts))
    value = data[block[2]]
    return [["set", block[2], "%02x" % rng.choice([b for b in (0x80, 0x82, 0x83) if b != value])]]


def mkv_block_timestamp(rng, data, facts):
    block = rng.choice(mkv_blocks(facts))
    _, tracklen = ebml_vint(data, block[2], False)
    pos = block[2] + tracklen
    value = struct.unpack(">h", data[pos:pos + 2])[0]
    new = value + rng.choice([-1, 1]) * rng.choice([1, 20, 40, 80, 400, 4000])
    new = max(-32768, min(32767, new))
    return None if new == value else [["set", pos, struct.pack(">h", new).hex()]]


def cut_tail(rng, start, end, keep):
    """The last bytes of start..end removed, at least its first `keep` left."""
    size = end - start
    if size < 2 * keep:
        return None
    cut = rng.randrange(1, size - keep)
    return [["del", end - cut, cut]]


def mkv_block_cut(rng, data, facts):
    block = rng.choice(mkv_blocks(facts))
    return cut_tail(rng, block[2], block[3], 4)  # track number, timestamp and flags kept


def mkv_cluster_cut(rng, data, facts):
    cluster = rng.choice(mkv_clusters(facts))
    start = rng.randrange(cluster[2] + 1, cluster[3])
    return [["del", start, cluster[3] - start]]


def mkv_cluster_size(rng, data, facts):
    cluster = rng.choice(mkv_clusters(facts))
    _, idlen = ebml_vint(data, cluster[1], True)
    _, sizelen = ebml_vint(data, cluster[1] + idlen, False)
    size = cluster[3] - cluster[2]
    new = rng.randrange(1, size)
    raw = ((1 << (7 * sizelen)) | new).to_bytes(sizelen, "big")
    return None if raw is None else [["set", cluster[1] + idlen, raw.hex()]]


def video_packets(facts):
    return [p for p in facts["packets"] if p[1] == facts["video_pid"]]


def ts_drop(rng, data, facts):
    packets = video_packets(facts)[1:]
    first = rng.randrange(len(packets))
    run = rng.choice([1, 1, 2, 3])
    dropped = packets[first:first + run] if rng.random() < 0.5 else rng.sample(
        packets, min(run, len(packets)))
    return [["del", p[0], 188] for p in sorted(dropped, reverse=True)]


def ts_continuity(rng, data, facts):
    packet = rng.choice(video_packets(facts)[1:])
    byte = data[packet[0] + 3]
    return [["set", packet[0] + 3, "%02x" % ((byte & 0xF0) | ((packet[3] + rng.randrange(1, 16)) & 15))]]


def ts_duplicate(rng, data, facts):
    packet = rng.choice(video_packets(facts)[1:])
    return [["dup", packet[0], 188]]


def ts_payload_start(rng, data, facts):
    starts = [p for p in video_packets(facts)[1:] if p[2]]
    packet = rng.choice(starts)
    return [["set", packet[0] + 1, "%02x" % (data[packet[0] + 1] & ~0x40 & 0xFF)]]


def pts_damage(rng, data, offsets):
    """One flipped bit of a PES timestamp (five bytes, marker bits left alone)."""
    if not offsets:
        return None
    byte = rng.randrange(5)
    bit = rng.choice([(1, 2, 3), range(8), range(1, 8), range(8), range(1, 8)][byte])
    pos = rng.choice(offsets) + byte
    return [["set", pos, "%02x" % (data[pos] ^ (1 << bit))]]


def ts_pts(rng, data, facts):
    starts = [p[4] for p in video_packets(facts) if p[2] and p[4] is not None]
    return pts_damage(rng, data, pes_pts_offsets(data, starts))


def ts_cut_pes(rng, data, facts):
    """Cut on a transport packet boundary, right before a video PES packet."""
    starts = [p[0] for p in video_packets(facts)[1:] if p[2]]
    return [["trunc", rng.choice(starts[len(starts) // 2:])]]


def mpeg_picture_type(rng, data, facts):
    """An MPEG-1/2 picture's coding type flipped between P and B."""
    pictures = [m.start() for m in re.finditer(b"\x00\x00\x01\x00", data)
                if m.start() > facts["header_end"] and m.start() + 6 <= len(data)
                and (data[m.start() + 5] >> 3 & 7) in (2, 3)]
    if not pictures:
        return None
    pos = rng.choice(pictures) + 5
    return [["set", pos, "%02x" % (data[pos] ^ (1 << 3))]]


def ps_packs(facts):
    return facts["packs"]


def ps_drop_pack(rng, data, facts):
    packs = ps_packs(facts)
    i = rng.randrange(1, len(packs))
    end = packs[i + 1] if i + 1 < len(packs) else len(data)
    return [["del", packs[i], end - packs[i]]]


def ps_pes_length(rng, data, facts):
    pes = [p for p in facts["codes"] if data[p + 3] == 0xE0]
    pos = rng.choice(pes[1:]) + 4
    value = struct.unpack(">H", data[pos:pos + 2])[0]
    new = max(0, min(0xFFFF, value + rng.choice([-1, 1]) * rng.randrange(1, 2000)))
    return [["set", pos, struct.pack(">H", new).hex()]]


def ps_pts(rng, data, facts):
    return pts_damage(rng, data, pes_pts_offsets(data, facts["codes"]))


def y4m_frames(facts):
    return facts["frames"]


def y4m_last_short(rng, data, facts):
    return [["trunc", len(data) - 1]]


def y4m_frame_marker(rng, data, facts):
    frame = rng.choice(y4m_frames(facts)[1:])
    pos = frame + rng.randrange(6)
    return [["set", pos, "%02x" % (data[pos] ^ rng.randrange(1, 256))]]


def y4m_frame_cut(rng, data, facts):
    frames = y4m_frames(facts)
    i = rng.randrange(len(frames) - 1)
    start = rng.randrange(frames[i] + 6, frames[i + 1])
    return [["del", start, rng.randrange(1, frames[i + 1] - start + 1)]]


def slice_units(facts):
    hevc = facts["hevc"]
    return [u for u in facts["units"] if (u[2] < 32 if hevc else u[2] in (1, 5))]


def nal_drop(rng, data, facts):
    unit = rng.choice(slice_units(facts)[1:])
    return [["del", unit[0], unit[1] - unit[0]]]


def nal_cut(rng, data, facts):
    unit = rng.choice(slice_units(facts))
    return cut_tail(rng, unit[0], unit[1], 6)  # start code and NAL header kept


def nal_header(rng, data, facts):
    unit = rng.choice(slice_units(facts))
    pos = unit[0] + 3
    bit = rng.randrange(1, 7) if facts["hevc"] else rng.randrange(5)  # the NAL type's bits
    return [["set", pos, "%02x" % (data[pos] ^ (1 << bit))]]


def avi_chunk_size(rng, data, facts):
    chunks = facts["chunks"]
    pos = rng.choice(chunks) + 4
    value = struct.unpack("<I", data[pos:pos + 4])[0]
    new = max(0, value + rng.choice([-1, 1]) * rng.choice([1, 2, 7, 100, 5000]))
    return [["set", pos, struct.pack("<I", new).hex()]]


GENERIC = [("bitflip", flip_bit, 40), ("byteflip", flip_byte, 20), ("truncate", truncate, 20)]
MP4_DAMAGE = [("stsz-huge", mp4_stsz_huge), ("stsz-count1", mp4_stsz_count1),
              ("stsz-count", mp4_stsz_count), ("stsz-entry", mp4_stsz_entry),
              ("stsc", mp4_stsc), ("stts", mp4_stts), ("ctts", mp4_ctts), ("stss", mp4_stss),
              ("stco", mp4_stco), ("mdhd-timescale0", mp4_mdhd_timescale0),
              ("ctts-shift", mp4_ctts_shift)]
MKV_DAMAGE = [("block-track", mkv_block_track), ("block-timestamp", mkv_block_timestamp),
              ("block-cut", mkv_block_cut), ("cluster-cut", mkv_cluster_cut),
              ("cluster-size", mkv_cluster_size)]
NAL_DAMAGE = [("nal-drop", nal_drop), ("nal-cut", nal_cut), ("nal-header", nal_header)]
SPECIFIC = {
    "mp4": MP4_DAMAGE, "mov": MP4_DAMAGE, "mkv": MKV_DAMAGE, "webm": MKV_DAMAGE,
    "ts": [("ts-drop", ts_drop), ("ts-continuity", ts_continuity),
           ("ts-duplicate", ts_duplicate), ("ts-payload-start", ts_payload_start),
           ("ts-pts", ts_pts), ("ts-cut-pes", ts_cut_pes), ("picture-type", mpeg_picture_type)],
    "ps": [("ps-drop-pack", ps_drop_pack), ("ps-pes-length", ps_pes_length), ("ps-pts", ps_pts),
           ("picture-type", mpeg_picture_type)],
    "y4m": [("y4m-last-short", y4m_last_short), ("y4m-frame-marker", y4m_frame_marker),
            ("y4m-frame-cut", y4m_frame_cut)],
    "h264": NAL_DAMAGE, "hevc": NAL_DAMAGE,
    "avi": [("avi-chunk-size", avi_chunk_size)],
}
SPECIFIC_WEIGHT = 20  # percent of a container's cases


def clip_facts(container, data):
    """Where the header ends, and the structure the container's damage needs."""
    facts = {"header_end": min(64, len(data) // 4)}
    if container in ("mp4", "mov"):
        facts["boxes"] = mp4_boxes(data, 0, len(data), "", [])
        facts["header_end"] = next(end for path, _, end in facts["boxes"] if path == "/ftyp")
    elif container in ("mkv", "webm"):
        facts["elements"] = ebml_elements(data, 0, len(data), [])
        facts["header_end"] = facts["elements"][0][3]
    elif container == "ts":
        facts["packets"] = ts_packets(data)
        facts["video_pid"] = next(p[1] for p in facts["packets"] if p[2] and p[4] is not None
                                  and data[p[4]:p[4] + 4] == b"\x00\x00\x01\xe0")
        facts["header_end"] = video_packets(facts)[0][0]
    elif container == "ps":
        facts["codes"] = [c for c in start_codes(data) if c + 6 <= len(data)]
        facts["packs"] = [c for c in facts["codes"] if data[c + 3] == 0xBA]
        facts["header_end"] = next(c for c in facts["codes"] if data[c + 3] == 0xE0)
    elif container == "y4m":
        facts["header_end"] = data.index(b"\n") + 1
        facts["frames"] = [m.start() for m in re.finditer(b"FRAME", data)]
    elif container in ("h264", "hevc"):
        facts["hevc"] = container == "hevc"
        facts["units"] = nal_units(data, facts["hevc"])
        facts["header_end"] = slice_units(facts)[0][0]
    elif container == "avi":
        facts["header_end"] = data.index(b"movi") + 4
        facts["chunks"] = [m.start() for m in re.finditer(b"00dc", data)
                           if m.start() > facts["header_end"]]
    return facts


# ---------------------------------------------------------------------------------------
# Runs and verdicts.


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def run_convert(convert, source, output, threads=None, cores="all", start=None):
    """(status, output bytes, messages); status is the exit code, -N for signal N, or
    'timeout'."""
    command = [convert, "--quiet"]
    if threads is not None:
        command += ["--threads", str(threads)]
    if start is not None:
        command += ["--start", str(start), "--end", str(start)]
    command += [source, output]
    if cores == "cpu0":
        command = ["taskset", "-c", "0"] + command
    if os.path.exists(output):
        os.unlink(output)
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=TIMEOUT, preexec_fn=limit_memory)
        status = done.returncode
        messages = done.stderr.decode("utf-8", "replace").strip()
    except subprocess.TimeoutExpired:
        status, messages = "timeout", ""
    data = b""
    if os.path.exists(output):
        with open(output, "rb") as f:
            data = f.read()
        os.unlink(output)
    return status, data, messages


def decoder_messages(source):
    """What FFmpeg's demuxer and decoder say while decoding source on one thread: warnings,
    errors and concealment, with the addresses taken out."""
    command = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "level+info", "-threads", "1",
               "-i", source, "-map", "0:v:0", "-f", "null", "-"]
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=FFMPEG_TIMEOUT)
        text = done.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return ["ffmpeg timed out"]
    lines = []
    for line in text.splitlines():
        if "[warning]" in line or "[error]" in line or "[fatal]" in line or "concealing" in line:
            line = re.sub(r" @ 0x[0-9a-f]+", "", line)
            line = re.sub(r"\[(info|warning|error|fatal)\] ", "", line).strip()
            if line not in lines:
                lines.append(line)
    return lines


def frame_hashes(data, frame_size):
    return [hashlib.sha1(data[i:i + frame_size]).hexdigest()
            for i in range(0, len(data) - frame_size + 1, frame_size)]


def digest(result):
    status, data, _ = result
    return "%s:%s" % (status, hashlib.sha1(data).hexdigest())


def frame_map(hashes, healthy):
    """For each output frame: its own number if it equals healthy frame n, else the
    number of the healthy frame it equals, else None."""
    where = {h: i for i, h in enumerate(healthy)}
    return [where.get(h) for h in hashes]


def describe_frames(mapping, count, partial):
    """A short account of the output's frames against the healthy ones."""
    parts = ["%d of %d frames" % (len(mapping), count)]
    if partial:
        parts.append("%d stray bytes" % partial)
    wrong = [(i, m) for i, m in enumerate(mapping) if m != i]
    if wrong:
        i, m = wrong[0]
        parts.append("first difference at frame %d (%s)" %
                     (i, "= healthy %d" % m if m is not None else "matches no healthy frame"))
        shifted = [(i, m) for i, m in wrong if m is not None]
        if shifted:
            offsets = sorted({m - i for i, m in shifted})
            parts.append("%d frame(s) equal other healthy frames (offsets %s)" %
                         (len(shifted), ",".join("%+d" % o for o in offsets[:4])))
        unmatched = [i for i, m in wrong if m is None]
        if unmatched:
            parts.append("%d match none (%s)" % (len(unmatched), span_text(unmatched)))
        missing = sorted(set(range(count)) - set(m for m in mapping if m is not None))
        if missing and len(mapping) < count:
            parts.append("healthy frames absent: %s" % span_text(missing))
    return "; ".join(parts)


def span_text(numbers):
    spans, first = [], None
    for i, n in enumerate(numbers):
        if first is None:
            first = n
        if i + 1 == len(numbers) or numbers[i + 1] != n + 1:
            spans.append(str(first) if first == n else "%d-%d" % (first, n))
            first = None
    return ",".join(spans[:6]) + (",…" if len(spans) > 6 else "")


def judge(case, clip, convert, work):
    """Make the case's file, run it every way, and give its verdict as a dict."""
    healthy_path = os.path.join(work, "healthy", clip["file"])
    with open(healthy_path, "rb") as f:
        damaged = apply_edits(f.read(), case["edits"])
    tmp = os.path.join(work, "tmp")
    source = os.path.join(tmp, "%05d%s" % (case["id"], os.path.splitext(clip["file"])[1]))
    output = source + ".yuv"
    with open(source, "wb") as f:
        f.write(damaged)

    healthy = clip["hashes"]
    frame_size = clip["frame_size"]
    count = len(healthy)
    verdict = {"id": case["id"], "clip": case["clip"], "kind": case["kind"]}

    main = run_convert(convert, source, output)
    status, data, messages = main
    hashes = frame_hashes(data, frame_size)
    mapping = frame_map(hashes, healthy)
    partial = len(data) % frame_size
    verdict["status"] = status
    verdict["output"] = digest(main)
    verdict["frames"] = describe_frames(mapping, count, partial)
    verdict["message"] = messages.splitlines()[0] if messages else ""

    if status == "timeout" or status not in (0, 1):
        verdict["class"] = "CRASH/HANG"
        verdict["why"] = "timeout" if status == "timeout" else (
            "signal %d" % -status if status < 0 else "exit %d" % status)
        os.unlink(source)
        return verdict

    # Determinism: every run gives the main run's exit status and bytes.
    runs = {"default/all": digest(main)}
    described = {digest(main): "exit %s, %s" % (status, verdict["frames"])}
    for n, (threads, cores) in enumerate(DETERMINISM):
        result = run_convert(convert, source, output, threads, cores)
        key = digest(result)
        runs["t%d/%s#%d" % (threads, cores, n // 6 + 1)] = key
        if key not in described:
            other = frame_hashes(result[1], frame_size)
            differing = [i for i in range(max(len(other), len(hashes)))
                         if i >= len(other) or i >= len(hashes) or other[i] != hashes[i]]
            described[key] = "exit %s, %s; frames other than the main run's: %s" % (
                result[0], describe_frames(frame_map(other, healthy), count,
                                           len(result[1]) % frame_size),
                span_text(differing) or "none (stray bytes)")
    verdict["deterministic"] = len(set(runs.values())) == 1
    if not verdict["deterministic"]:
        groups = {}
        for name, key in runs.items():
            groups.setdefault(key, []).append(name)
        verdict["results"] = ["%s: %s" % (" ".join(names), described[key])
                              for key, names in groups.items()]

    # Seeking: --start k --end k gives frame k of the main run, and fails where it failed.
    rng = random.Random(case["id"])
    written = len(hashes)
    # Frames that seeking gets wrong on the healthy clip too are left to the report's
    # account of the healthy clips.
    wrong = {k for k, _ in clip["seek_wrong"]}
    good = [k for k in range(count) if k not in wrong]
    checks = sorted(set(rng.sample(good, min(2, len(good))) +
                        ([written] if status == 1 and written in good else [])))
    seek_problems = []
    for k in checks:
        if k < written:
            expect = (0, data[k * frame_size:(k + 1) * frame_size])
        elif status == 1 and k == written:
            expect = (1, b"")
        else:
            continue
        result = run_convert(convert, source, output, start=k)
        if (result[0], result[1]) != expect:
            seek_problems.append("k=%d: full run %s; --start %d --end %d gives exit %s, %d bytes%s" % (
                k, "frame %d written" % k if expect[0] == 0 else "fails at %d" % k, k, k,
                result[0], len(result[1]),
                ", other bytes" if result[0] == 0 and expect[0] == 0 and len(result[1]) == frame_size
                else ""))
    verdict["seek"] = seek_problems

    prefix = partial == 0 and mapping == list(range(written)) and written <= count
    if status == 0 and data_equals_healthy(mapping, partial, count):
        verdict["class"] = "OK-complete"
    elif status == 1 and prefix:
        verdict["class"] = "OK-prefix"
    elif status == 1:
        verdict["class"] = "BAD-not-prefix"
        verdict["why"] = not_prefix_cause(mapping, partial, count)
    else:
        visible = []
        if written != count or partial:
            visible.append("frames lost" if written < count else "frames added"
                           if written > count else "stray bytes")
        if any(m is not None and m != i for i, m in enumerate(mapping)):
            visible.append("frame equals another healthy frame")
        if len(set(hashes)) < len(hashes):
            visible.append("frame repeated")
        if messages:
            visible.append("converter message")
        said = [m for m in decoder_messages(source) if m not in clip["messages"]]
        if said:
            visible.append("decoder/demuxer said: " + said[0][:120])
        if not verdict["deterministic"]:
            visible.append("nondeterministic")
        if visible:
            verdict["class"] = "BAD-exit0-wrong"
            verdict["why"] = visible
        else:
            verdict["class"] = "INVISIBLE"
    os.unlink(source)
    return verdict


def data_equals_healthy(mapping, partial, count):
    return partial == 0 and mapping == list(range(count))


def not_prefix_cause(mapping, partial, count):
    causes = []
    if partial:
        causes.append("stray bytes")
    if any(m is not None and m != i for i, m in enumerate(mapping)):
        causes.append("frame equals another healthy frame")
    if any(m is None for m in mapping):
        causes.append("damaged frame written")
    if len(mapping) > count:
        causes.append("frames added")
    return causes


# ---------------------------------------------------------------------------------------
# Commands.


def load_clips(work):
    clips = {}
    with open(os.path.join(work, "healthy", "clips.tsv")) as f:
        for line in f:
            name, file_name, frames = line.split()
            clips[name] = {"name": name, "file": file_name, "frames": int(frames),
                           "container": name.split("-")[0]}
    facts = os.path.join(work, "healthy", "clips.json")
    if os.path.exists(facts):
        with open(facts) as f:
            for name, more in json.load(f).items():
                clips[name].update(more)
    return clips


def prepare(work, convert):
    clips = load_clips(work)
    out = {}
    for name, clip in clips.items():
        source = os.path.join(work, "healthy", clip["file"])
        with open(os.path.join(work, "healthy", name + ".yuv"), "rb") as f:
            data = f.read()
        if len(data) % clip["frames"]:
            sys.exit("damage_sweep: %s: healthy output of %d bytes is not %d frames" %
                     (name, len(data), clip["frames"]))
        frame_size = len(data) // clip["frames"]
        hashes = frame_hashes(data, frame_size)
        if len(set(hashes)) != len(hashes):
            sys.exit("damage_sweep: %s: healthy frames repeat" % name)
        out[name] = {"frame_size": frame_size, "hashes": hashes,
                     "messages": decoder_messages(source),
                     "seek_wrong": healthy_seek_wrong(work, convert, name, source, data,
                                                      frame_size, clip["frames"])}
    with open(os.path.join(work, "healthy", "clips.json"), "w") as f:
        json.dump(out, f)


def healthy_seek_wrong(work, convert, name, source, data, frame_size, frames):
    """The frames k of a healthy clip that `--start k --end k` does not give as the full
    run does, each with what it gives instead."""
    hashes = frame_hashes(data, frame_size)

    def check(k):
        output = os.path.join(work, "healthy", "%s.seek%d.yuv" % (name, k))
        status, got, _ = run_convert(convert, source, output, start=k)
        if (status, got) == (0, data[k * frame_size:(k + 1) * frame_size]):
            return None
        if status == 0 and len(got) == frame_size:
            mapped = frame_map(frame_hashes(got, frame_size), hashes)[0]
            return [k, "frame %d" % mapped if mapped is not None else "other pixels"]
        return [k, "exit %s, %d bytes" % (status, len(got))]
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        return [found for found in pool.map(check, range(frames)) if found is not None]


def plan(work, count, seed):
    clips = load_clips(work)
    by_container = {}
    for clip in clips.values():
        by_container.setdefault(clip["container"], []).append(clip)
    cases = []
    for container, members in by_container.items():
        kinds = [(name, maker, weight) for name, maker, weight in GENERIC]
        specific = SPECIFIC.get(container, [])
        for name, maker in specific:
            kinds.append((name, maker, SPECIFIC_WEIGHT / len(specific)))
        for n, clip in enumerate(members):
            share = count // len(members) + (1 if n < count % len(members) else 0)
            with open(os.path.join(work, "healthy", clip["file"]), "rb") as f:
                data = f.read()
            facts = clip_facts(container, data)
            rng = random.Random("%s-%s" % (seed, clip["name"]))
            seen = set()
            tries = 0
            while share > 0 and tries < share * 20:
                tries += 1
                name, maker, _ = rng.choices(kinds, [k[2] for k in kinds])[0]
                edits = maker(rng, data, facts)
                key = json.dumps(edits)
                if edits is None or key in seen:
                    continue
                seen.add(key)
                share -= 1
                cases.append({"clip": clip["name"], "kind": name, "edits": edits})
    with open(os.path.join(work, "plan.jsonl"), "w") as f:
        for i, case in enumerate(cases):
            case["id"] = i
            f.write(json.dumps(case) + "\n")
    print(len(cases))


def run_cases(work, convert, first, number):
    clips = load_clips(work)
    with open(os.path.join(work, "plan.jsonl")) as f:
        cases = [json.loads(line) for line in f][first:first + number]
    for case in cases:
        verdict = judge(case, clips[case["clip"]], convert, work)
        path = os.path.join(work, "results", "%05d.json" % case["id"])
        with open(path + ".t", "w") as f:
            json.dump(verdict, f)
        os.replace(path + ".t", path)


CLASSES = ["OK-complete", "OK-prefix", "INVISIBLE", "BAD-exit0-wrong", "BAD-not-prefix",
           "CRASH/HANG"]
EXTRA = ["NONDETERMINISTIC", "SEEK-DIFFERS"]
BAD = ["BAD-exit0-wrong", "BAD-not-prefix", "CRASH/HANG", "NONDETERMINISTIC", "SEEK-DIFFERS"]


def flags(verdict):
    found = [verdict["class"]]
    if verdict.get("deterministic") is False:
        found.append("NONDETERMINISTIC")
    if verdict.get("seek"):
        found.append("SEEK-DIFFERS")
    return found


def cause(verdict, name):
    """The symptom a BAD class is grouped by."""
    if name == "NONDETERMINISTIC":
        return "results differ between runs"
    if name == "SEEK-DIFFERS":
        return verdict["seek"][0].split(": ", 1)[1].split(";")[0]
    why = verdict.get("why", [])
    if isinstance(why, str):
        return why
    return ", ".join(w.split(":")[0] if w.startswith("decoder") else w for w in why)


def table(rows, names, counts, label):
    width = max(len(r) for r in rows + [label]) + 2
    head = "%-*s" % (width, label) + "".join("%*s" % (len(n) + 2, n) for n in names)
    lines = [head + "  total", "-" * (len(head) + 7)]
    for row in rows:
        cells = counts.get(row, {})
        lines.append("%-*s" % (width, row) + "".join(
            "%*d" % (len(n) + 2, cells.get(n, 0)) for n in names) + "  %5d" % cells.get("total", 0))
    return lines


def report(work, convert):
    clips = load_clips(work)
    with open(os.path.join(work, "plan.jsonl")) as f:
        cases = {c["id"]: c for c in map(json.loads, f)}
    verdicts = []
    for name in sorted(os.listdir(os.path.join(work, "results"))):
        if name.endswith(".json"):
            with open(os.path.join(work, "results", name)) as f:
                verdicts.append(json.load(f))
    names = CLASSES + EXTRA
    by_container, by_clip = {}, {}
    for v in verdicts:
        container = clips[v["clip"]]["container"]
        for key, counts in ((container, by_container), (v["clip"], by_clip), ("TOTAL", by_container)):
            cells = counts.setdefault(key, {})
            cells["total"] = cells.get("total", 0) + 1
            for flag in flags(v):
                cells[flag] = cells.get(flag, 0) + 1
    containers = []
    for clip in clips.values():
        if clip["container"] not in containers:
            containers.append(clip["container"])
    out = ["Damaged files: %d of %d planned; converter %s" % (len(verdicts), len(cases), convert), ""]
    for clip in clips.values():
        wrong = clip["seek_wrong"]
        if wrong:
            out.append("HEALTHY %s: --start k --end k is not frame k of the full run for %d of %d"
                       " k (these k are not checked in its damaged copies): %s" % (
                           clip["name"], len(wrong), clip["frames"],
                           ", ".join("k=%d gives %s" % (k, what) for k, what in wrong[:8]) +
                           (", ..." if len(wrong) > 8 else "")))
            out.append("  %s --quiet --start %d --end %d %s out.yuv" % (
                convert, wrong[0][0], wrong[0][0], os.path.join(work, "healthy", clip["file"])))
    out += ["", "Per container (NONDETERMINISTIC and SEEK-DIFFERS count files of any class):"]
    out += table(containers + ["TOTAL"], names, by_container, "container")
    out += ["", "Per clip:"]
    out += table(list(clips), names, by_clip, "clip")

    tmp = "/tmp/pelmora-damage"
    for name in BAD:
        hits = [v for v in verdicts if name in flags(v)]
        out += ["", "== %s: %d files" % (name, len(hits))]
        if not hits:
            continue
        groups = {}
        for v in hits:
            groups.setdefault((v["clip"], v["kind"], cause(v, name)), []).append(v)
        ranked = sorted(groups.items(), key=lambda item: (-len(item[1]), item[0]))
        symptoms, said = {}, {}
        for v in hits:
            symptoms.setdefault(cause(v, name), set()).add(v["clip"])
            symptoms.setdefault("#" + cause(v, name), []).append(v)
            for why in v.get("why", []) if isinstance(v.get("why"), list) else []:
                if why.startswith("decoder/demuxer said: "):
                    source, _, text = why.split(": ", 1)[1].partition("] ")
                    text = source + "] " + re.sub(r"-?\d+", "N", text)
                    said[text] = said.get(text, 0) + 1
        out.append("symptoms (files: symptom, in clips):")
        for symptom in sorted((k for k in symptoms if not k.startswith("#")),
                              key=lambda k: -len(symptoms["#" + k])):
            out.append("  %4d  %s  [%s]" % (len(symptoms["#" + symptom]), symptom,
                                           " ".join(sorted(symptoms[symptom]))))
        if said:
            out.append("first new FFmpeg message (files: message, digits as N):")
            for text, n in sorted(said.items(), key=lambda item: -item[1])[:10]:
                out.append("  %4d  %s" % (n, text))
        out.append("causes (clip, damage, symptom: files):")
        for (clip, kind, symptom), members in ranked[:25]:
            out.append("  %4d  %-14s %-18s %s" % (len(members), clip, kind, symptom))
        if len(ranked) > 25:
            out.append("  ... %d more groups" % (len(ranked) - 25))
        out.append("reproducers:")
        shown, used = 0, set()
        for (clip, kind, symptom), members in ranked:
            if shown == 3:
                break
            if clip in used and len(used) < len({g[0] for g, _ in ranked}):
                continue
            used.add(clip)
            v = members[0]
            case = cases[v["id"]]
            ext = os.path.splitext(clips[clip]["file"])[1]
            damaged = "%s/%05d%s" % (tmp, v["id"], ext)
            healthy = os.path.join(work, "healthy", clips[clip]["file"])
            out.append("  # case %d, %s %s: exit %s, %s%s" % (
                v["id"], clip, kind, v["status"], v["frames"],
                "; said: " + v["message"] if v.get("message") else ""))
            if name == "NONDETERMINISTIC":
                out += ["  #   " + r for r in v["results"]]
            elif name == "SEEK-DIFFERS":
                out += ["  #   " + s for s in v["seek"]]
            elif v.get("why"):
                why = v["why"] if isinstance(v["why"], str) else "; ".join(v["why"])
                out.append("  #   " + why)
            out.append("  mkdir -p %s && %s && %s --quiet %s %s.yuv" % (
                tmp, edits_as_shell(healthy, damaged, case["edits"]), convert, damaged, damaged))
            shown += 1
    print("\n".join(out))


def compare(work_a, work_b):
    """Lists the cases of two sweeps of one plan whose main runs differ (exit status, output
    bytes), or whose class, determinism or seeks do, and exits 1 if any."""
    def outputs(work):
        found = {}
        results = os.path.join(work, "results")
        for name in sorted(os.listdir(results)):
            if name.endswith(".json"):
                with open(os.path.join(results, name)) as f:
                    verdict = json.load(f)
                found[verdict["id"]] = verdict
        return found
    a, b = outputs(work_a), outputs(work_b)
    differ = 0
    for case in sorted(set(a) | set(b)):
        va, vb = a.get(case), b.get(case)
        same = lambda key: va.get(key) == vb.get(key)
        if va is None or vb is None or not all(
                map(same, ("output", "class", "deterministic", "seek"))):
            differ += 1
            describe = lambda v: "no verdict" if v is None else "exit %s, %s" % (
                v["status"], v["frames"])
            print("case %d (%s, %s): %s | %s" % (case, (va or vb)["clip"], (va or vb)["kind"],
                                               describe(va), describe(vb)))
    print("%d of %d cases differ" % (differ, len(set(a) | set(b))))
    sys.exit(1 if differ else 0)


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "prepare":
        prepare(argv[2], argv[3])
    elif command == "plan":
        plan(argv[2], int(argv[3]), argv[4])
    elif command == "case":
        run_cases(argv[2], argv[3], int(argv[4]), int(argv[5]) if len(argv) > 5 else 1)
    elif command == "report":
        report(argv[2], argv[3])
    elif command == "compare":
        compare(argv[2], argv[3])
    elif command == "apply":
        with open(argv[2], "rb") as f:
            data = apply_edits(f.read(), json.loads(argv[4]))
        with open(argv[3], "wb") as f:
            f.write(data)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
