#!/usr/bin/env python3
"""timeline.py STRACE_LOG: where the time of one segmented quorvane-fetch run went, from an
`strace -f -tt -T -e trace=openat,fsync,renameat2,rename` log of it. The phases follow the files
the program opens: the four segment files (download, then their flush), payload.part created for
the merge (copy, then its flush), payload.part opened again to be hashed, and the rename that
publishes payload.7z."""
import re
import sys

line_re = re.compile(r"^(\d+)\s+(\d\d):(\d\d):(\d\d\.\d+) (.*)$")


def seconds(h, m, s):
    return int(h) * 3600 + int(m) * 60 + float(s)


def main():
    start = None
    fd_file = {}  # (pid, fd) -> file name, for fsync calls
    pending = {}  # pid -> (file or None, call) of an unfinished call
    events = []  # (time, kind, file, duration)
    for raw in open(sys.argv[1]):
        match = line_re.match(raw)
        if not match:
            continue
        pid, h, m, s, rest = match.groups()
        t = seconds(h, m, s)
        if start is None:
            start = t
        t -= start
        if "<unfinished ...>" in rest:
            pending[pid] = (t, rest)
            continue
        if "resumed>" in rest and pid in pending:
            begun, first = pending.pop(pid)
            rest = first.replace("<unfinished ...>", "") + rest.split("resumed>", 1)[1]
            t = begun
        duration = float(re.search(r"<([\d.]+)>\s*$", rest).group(1)) if re.search(r"<([\d.]+)>\s*$", rest) else 0.0
        opened = re.match(r'openat\(AT_FDCWD, "([^"]*)", ([A-Z_|]+).*\) = (\d+)', rest)
        if opened:
            path, flags, fd = opened.groups()
            name = path.rsplit("/", 1)[-1]
            fd_file[(pid, fd)] = name
            events.append((t, "open " + ("w" if "O_RDWR" in flags or "O_WRONLY" in flags else "r"), name, duration))
            continue
        synced = re.match(r"fsync\((\d+)", rest)
        if synced:
            events.append((t, "fsync", fd_file.get((pid, synced.group(1)), "?"), duration))
            continue
        if rest.startswith("renameat2") or rest.startswith("rename("):
            target = re.findall(r'"([^"]*)"', rest)
            events.append((t, "rename", target[-1].rsplit("/", 1)[-1] if target else "?", duration))

    def first(kind, name, after=0.0):
        return next(e for e in events if e[1] == kind and e[2] == name and e[0] >= after)

    segments = [e for e in events if e[2].startswith("segment-") and e[1] == "open w"]
    download_start = min(e[0] for e in segments)
    flushes = [e for e in events if e[1] == "fsync" and e[2].startswith("segment-")]
    download_end = min(e[0] for e in flushes)
    flush_end = max(e[0] + e[3] for e in flushes)
    merge = first("open w", "payload.part")
    merge_flush = first("fsync", "payload.part", merge[0])
    hashing = first("open r", "payload.part", merge_flush[0])
    publish = first("rename", "payload.7z", hashing[0])
    end = max(e[0] + e[3] for e in events)
    rows = [
        ("start-up, cache directory, probe request", 0.0, download_start),
        ("download of the four segments (first one done)", download_start, download_end),
        ("rest of the downloads and the segments' flushes", download_end, flush_end),
        ("segment state, status", flush_end, merge[0]),
        ("merge: copy into payload.part", merge[0], merge_flush[0]),
        ("merge: flush of payload.part", merge_flush[0], merge_flush[0] + merge_flush[3]),
        ("status, reopen", merge_flush[0] + merge_flush[3], hashing[0]),
        ("SHA-256 of payload.part", hashing[0], publish[0]),
        ("publish payload.7z, clean up, last status", publish[0], end),
    ]
    for label, a, b in rows:
        print("| {} | {:.3f} | {:.3f} | {:.3f} |".format(label, a, b, b - a))
    print("| total (under strace) | 0.000 | {:.3f} | {:.3f} |".format(end, end))


main()
