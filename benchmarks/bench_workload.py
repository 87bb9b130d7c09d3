"""Replay the call streams of SU(2) DMRG sweeps and a PEPS step, side by side with a dict memo.

A workload is the exact sequence of zelqua calls that a block-sparse SU(2) code makes: one
X-symbol for every pair of blocks that a contraction joins, one R-symbol for every block that a
permute moves, one conjugate for every block of a bra. The streams are generated here, without
numerics, from the sector structure alone, and are deterministic.

DMRG (half-S5 ... one-S20): one sweep, left to right and back, of two-site updates on a spin-1/2
or spin-1 Heisenberg chain. Bond spins are those a chain of that length can carry (parity of
the site count, at most the spin of the sites to either end), capped at j = S. The MPO bond
carries spins 0 and 1. Each update makes:
    theta = A . B; Lanczos matrix-vector products L . theta . W . W . R; the physical-leg swap
    of theta (R-symbol); the split (conjugate of the new site tensor . theta); the environment
    update (L . A . W . A-conjugate, then an R-symbol into environment leg order; or its mirror
    on the right side).
PEPS (peps-D1, peps-D2): 5-leg site tensors (left, up, physical spin 1/2, right, down) with
virtual spins up to j = D/2; per step the bond weights absorbed, the bra conjugated, the
double layer a-conjugate . a over the physical leg, an R-symbol interleaving ket and bra legs,
and the left CTM edge tensor contracted onto it.

Each workload is run by zelqua alone and by zelqua under the user's alternative, a dict memo
keyed by the call's inputs, in fresh processes:
    cold-disk    fresh cache directory on disk (--disk-dir, default under the working dir)
    warm-same    second pass in the same process
    warm-new     a new process on the cache the cold-disk run filled
    cold-tmpfs   fresh cache directory on /dev/shm
    workers      --workers processes sharing one fresh cache on disk, starts staggered; every
                 exception counted; afterwards PRAGMA integrity_check and every row compared,
                 bit for bit, with a fresh computation in another process
--kill N kills writers with SIGKILL at random moments N times, then checks the same way.

    PYTHONPATH=$PWD/build/dev python3 benchmarks/bench_workload.py [--only half-S10 peps-D1]
        [--runs 3] [--workers 8] [--quick] [--kill [N]] [--disk-dir DIR] [--sync-profile]
"""

from __future__ import annotations

import argparse
import collections
import functools
import io
import itertools
import json
import os
import pickle
import random
import resource
import shutil
import signal
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time

IN, OUT = 1, -1

# name: (kind, physical spin or largest virtual spin, cap on bond spins, sites or steps,
# Lanczos products per update); spins doubled, so S20 caps bond spins at j = 20, Spin(40)
WORKLOADS = {
    "half-S5": ("chain", 1, 10, 48, 4),
    "half-S10": ("chain", 1, 20, 60, 3),
    "half-S20": ("chain", 1, 40, 84, 2),
    "one-S5": ("chain", 2, 10, 24, 4),
    "one-S10": ("chain", 2, 20, 30, 4),
    "one-S20": ("chain", 2, 40, 40, 2),
    "peps-D1": ("peps", 1, 1, 40, 0),
    "peps-D2": ("peps", 2, 2, 40, 0),
}
DEFAULT = ["half-S5", "half-S10", "half-S20", "one-S5", "one-S10", "one-S20", "peps-D1"]
# --quick: shorter sweeps of the cheaper workloads
QUICK = {"half-S5": 20, "half-S10": 30, "peps-D1": 10}
SIZE_REFUSAL = "more than the limit of"


# ---------------------------------------------------------------------------------------------
# Stream generation: blocks are tuples of doubled spins, one per leg; a tensor is a set of
# blocks plus one direction per leg. Calls are plain tuples and double as the memo key.


@functools.lru_cache(maxsize=None)
def couples_to_zero(spins):
    totals = {spins[0]}
    for s in spins[1:]:
        totals = {t for a in totals for t in range(abs(a - s), a + s + 1, 2)}
    return 0 in totals


def blocks_of(*legs):
    return {t for t in itertools.product(*legs) if couples_to_zero(t)}


@functools.lru_cache(maxsize=None)
def spec_key(spins, dirs):
    return tuple(zip(spins, dirs))


class Stream:
    def __init__(self):
        self.calls = []

    def xsym(self, a, adirs, b, bdirs, axes_a, axes_b):
        """X-symbols of every pair of blocks that match on the contracted legs; C's blocks."""
        free_a = [i for i in range(len(adirs)) if i not in axes_a]
        free_b = [i for i in range(len(bdirs)) if i not in axes_b]
        by_legs = collections.defaultdict(list)
        for blk in sorted(b):
            by_legs[tuple(blk[i] for i in axes_b)].append(blk)
        out = set()
        for ablk in sorted(a):
            for bblk in by_legs.get(tuple(ablk[i] for i in axes_a), ()):
                c = tuple(ablk[i] for i in free_a) + tuple(bblk[i] for i in free_b)
                if not couples_to_zero(c):
                    continue  # no such block in the result: a real code never asks
                self.calls.append(("x", spec_key(ablk, adirs), spec_key(bblk, bdirs),
                                   tuple(axes_a), tuple(axes_b)))
                out.add(c)
        return out, tuple(adirs[i] for i in free_a) + tuple(bdirs[i] for i in free_b)

    def rsym(self, blocks, dirs, perm):
        for blk in sorted(blocks):
            self.calls.append(("r", spec_key(blk, dirs), tuple(perm)))
        return {tuple(blk[i] for i in perm) for blk in blocks}, tuple(dirs[i] for i in perm)

    def conj(self, blocks, dirs):
        for blk in sorted(blocks):
            self.calls.append(("c", spec_key(blk, dirs)))
        return set(blocks), tuple(-d for d in dirs)


def chain_stream(phys, smax, sites, lanczos):
    """One DMRG sweep (right, then back) of two-site updates on a Heisenberg chain."""
    st = Stream()

    def bond(b):  # spins on the bond after b sites
        cap = min(b * phys, (sites - b) * phys, smax)
        return range((b * phys) % 2, cap + 1, 2)

    P, WS = [phys], [0, 2]
    W, Wd = blocks_of(WS, P, P, WS), (IN, OUT, IN, OUT)  # (left, ket, out, right)
    Sd = (IN, IN, OUT)  # site tensor (left, physical, right)
    Ld, Rd = (IN, OUT, OUT), (IN, IN, OUT)  # (bra, mpo, ket) and (ket, mpo, bra)

    def site(b):
        return blocks_of(bond(b), P, bond(b + 1))

    def env(b):
        return blocks_of(bond(b), WS, bond(b))

    def update(i, rightward):
        A, B = site(i), site(i + 1)
        L, R = env(i), env(i + 2)
        theta, td = st.xsym(A, Sd, B, Sd, [2], [0])
        start = len(st.calls)
        t, d = st.xsym(L, Ld, theta, td, [2], [0])
        t, d = st.xsym(t, d, W, Wd, [1, 2], [0, 1])
        t, d = st.xsym(t, d, W, Wd, [1, 4], [1, 0])
        st.xsym(t, d, R, Rd, [1, 4], [0, 1])
        st.calls += st.calls[start:] * (lanczos - 1)  # every product makes the same calls
        st.rsym(theta, td, [0, 2, 1, 3])
        if rightward:
            Ac, Acd = st.conj(A, Sd)
            st.xsym(Ac, Acd, theta, td, [0, 1], [0, 1])
            e, d = st.xsym(L, Ld, A, Sd, [2], [0])
            e, d = st.xsym(e, d, W, Wd, [1, 2], [0, 1])
            e, d = st.xsym(e, d, Ac, Acd, [0, 2], [0, 1])
            st.rsym(e, d, [2, 1, 0])
        else:
            Bc, Bcd = st.conj(B, Sd)
            st.xsym(theta, td, Bc, Bcd, [2, 3], [1, 2])
            f, d = st.xsym(B, Sd, R, Rd, [2], [0])
            f, d = st.xsym(f, d, W, Wd, [1, 2], [1, 3])
            st.xsym(f, d, Bc, Bcd, [1, 3], [2, 1])

    # Updates between equal bond sectors make equal calls: generate each kind once.
    segments, calls = {}, []
    for i, rightward in [(i, True) for i in range(sites - 1)] + [
            (i, False) for i in reversed(range(sites - 1))]:
        shape = (tuple(bond(i)), tuple(bond(i + 1)), tuple(bond(i + 2)), rightward)
        if shape not in segments:
            st.calls = []
            update(i, rightward)
            segments[shape] = st.calls
        calls += segments[shape]
    return calls


def peps_stream(dmax, steps):
    """PEPS steps: bond weights, bra, double layer, ket/bra interleave, left CTM edge."""
    st = Stream()
    V, P = range(0, dmax + 1), [1]
    a, ad = blocks_of(V, V, P, V, V), (IN, IN, IN, OUT, OUT)  # (left, up, phys, right, down)
    lam, lamd = blocks_of(V, V), (IN, OUT)
    T, Td = blocks_of(V, V, V, V), (IN, OUT, IN, OUT)  # (env in, ket left, bra left, env out)
    st.xsym(a, ad, lam, lamd, [3], [0])
    st.xsym(a, ad, lam, lamd, [4], [0])
    ac, acd = st.conj(a, ad)
    dl, dd = st.xsym(ac, acd, a, ad, [2], [2])
    dl, dd = st.rsym(dl, dd, [0, 4, 1, 5, 2, 6, 3, 7])
    st.xsym(T, Td, dl, dd, [1, 2], [0, 1])
    return st.calls * steps


def generate(name, quick=False):
    kind, p, cap, length, lanczos = WORKLOADS[name]
    if quick:
        length = QUICK.get(name, length)
    if kind == "chain":
        return chain_stream(p, cap, length, lanczos)
    return peps_stream(cap, length)


def stream_stats(calls):
    counts = collections.Counter(calls)
    reps = sorted(counts.values())
    return {"calls": len(calls), "distinct": len(counts), "repeat_median": reps[len(reps) // 2],
            "repeat_min": reps[0], "repeat_max": reps[-1]}


# ---------------------------------------------------------------------------------------------
# Replay (runs in child processes, or in-process for the tests)


def compile_calls(zelqua, calls):
    """(key, function, arguments) per call; specs and contractions built once, untimed."""
    specs, contractions, ops, done = {}, {}, [], {}

    def spec(key):
        if key not in specs:
            specs[key] = zelqua.CGSpec.from_edges(
                [zelqua.Edge.incoming(zelqua.Spin(j)) if d == IN else
                 zelqua.Edge.outgoing(zelqua.Spin(j)) for j, d in key])
        return specs[key]

    for call in calls:
        op = done.get(call)
        if op is None:
            if call[0] == "x":
                pair = call[3:]
                if pair not in contractions:
                    contractions[pair] = zelqua.Contraction(list(pair[0]), list(pair[1]))
                op = (call, zelqua.compute_xsymbol, (spec(call[1]), spec(call[2]),
                                                     contractions[pair]))
            elif call[0] == "r":
                op = (call, zelqua.compute_rsymbol, (spec(call[1]), list(call[2])))
            else:
                op = (call, zelqua.compute_conjugate, (spec(call[1]),))
            done[call] = op
        ops.append(op)
    return ops


def cache_figures(zelqua):
    info = getattr(zelqua, "cache_info", None)
    if info is None:
        return None
    try:
        return info()
    except Exception as exc:  # reported, never fatal: the figures are extra
        return {"error": f"{type(exc).__name__}: {exc}"}


def replay_pass(ops, memo):
    """One pass over the stream; (seconds, cpu seconds, errors by message, refused)."""
    errors, refused = collections.Counter(), 0
    t0, c0 = time.perf_counter(), time.process_time()
    if memo is None:
        for _key, fn, args in ops:
            try:
                fn(*args)
            except Exception as exc:
                msg = f"{type(exc).__name__}: {exc}"
                if SIZE_REFUSAL in msg:
                    refused += 1
                else:
                    errors[msg] += 1
    else:
        for key, fn, args in ops:
            if key in memo:
                continue
            try:
                memo[key] = fn(*args)
            except Exception as exc:
                msg = f"{type(exc).__name__}: {exc}"
                if SIZE_REFUSAL in msg:
                    refused += 1
                else:
                    errors[msg] += 1
    return time.perf_counter() - t0, time.process_time() - c0, errors, refused


def child_replay(cfg):
    with open(cfg["stream"], "rb") as f:
        calls = pickle.load(f)
    if cfg.get("shuffle") is not None:  # kill mode: each writer stores rows in its own order
        calls = list(dict.fromkeys(calls))
        random.Random(cfg["shuffle"]).shuffle(calls)
    os.environ["ZELQUA_CACHE_PATH"] = cfg["cache"]
    import numpy  # noqa: F401  (a user's code has it loaded; keep its import out of the timing)
    import zelqua

    ops = compile_calls(zelqua, calls)
    if cfg.get("start_at"):
        time.sleep(max(0.0, cfg["start_at"] - time.time()))
    if cfg.get("go"):
        print("go", flush=True)
    memo = {} if cfg["mode"] == "memo" else None
    passes = []
    for _ in range(cfg["passes"]):
        start = time.time()
        secs, cpu, errors, refused = replay_pass(ops, memo)
        passes.append({"seconds": secs, "cpu": cpu, "errors": dict(errors), "refused": refused,
                       "start": start, "end": time.time(), "info": cache_figures(zelqua)})
    return {"passes": passes, "calls": len(ops), "distinct": len(set(calls)), "rss_mib": peak_rss_mib()}


def peak_rss_mib():
    # VmHWM belongs to this program's own memory map; getrusage's maxrss would also count the
    # parent's peak, copied over at fork.
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def canonical_spec(zelqua, spins):
    edges = [zelqua.Edge.incoming(zelqua.Spin(j)) for j in spins[:-1]]
    return zelqua.CGSpec.from_edges(edges + [zelqua.Edge.outgoing(zelqua.Spin(spins[-1]))])


def child_verify(cfg):
    """Integrity of each database, and every row against a fresh computation in a fresh cache."""
    import numpy as np

    ref_dir = cfg["ref"]
    os.environ["ZELQUA_CACHE_PATH"] = ref_dir
    import zelqua

    reports, fresh = [], {}
    for path in cfg["dbs"]:
        db = sqlite3.connect(path)
        try:
            integrity = [r[0] for r in db.execute("PRAGMA integrity_check")]
            rows = db.execute("SELECT spins, data FROM cgbasis").fetchall()
            journal = db.execute("PRAGMA journal_mode").fetchone()[0]
        finally:
            db.close()
        bad = []
        for key, blob in rows:
            key, blob = bytes(key), bytes(blob)
            spins = list(struct.unpack("<%di" % (len(key) // 4), key))
            if key not in fresh:
                arr = zelqua.canonical_basis(canonical_spec(zelqua, spins))
                fresh[key] = (arr.shape, arr.dtype.str, arr.tobytes())
            stored = np.load(io.BytesIO(blob))
            if (stored.shape, stored.dtype.str, stored.tobytes()) != fresh[key]:
                bad.append(str(spins))
        reports.append({"db": path, "integrity": integrity, "rows": len(rows), "bad": bad,
                        "journal": journal, "blobs": rows})
    # The fresh cache's own rows must match the stored blobs byte for byte as well.
    ref_db = sqlite3.connect(os.path.join(ref_dir, "cgbasis.db"))
    try:
        ref_rows = {bytes(k): bytes(v) for k, v in ref_db.execute("SELECT spins, data FROM cgbasis")}
    finally:
        ref_db.close()
    for rep in reports:
        rep["blob_mismatch"] = sum(1 for k, v in rep.pop("blobs")
                                   if ref_rows.get(bytes(k)) != bytes(v))
    return reports


def child_main(cfg):
    result = child_replay(cfg) if cfg["what"] == "replay" else child_verify(cfg)
    print("RESULT " + json.dumps(result), flush=True)


# ---------------------------------------------------------------------------------------------
# Orchestration (parent)


def spawn(cfg, stdout=subprocess.PIPE):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child",
                             json.dumps(cfg)], stdout=stdout, text=True)


def collect(proc):
    out, _ = proc.communicate()
    for line in out.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    raise RuntimeError(f"child exited with {proc.returncode} and no result")


def run_child(cfg):
    return collect(spawn(cfg))


def fresh_dir(base, tag):
    return tempfile.mkdtemp(prefix=f"zq-{tag}-", dir=base)


def verify(dbs, ref_base):
    ref = fresh_dir(ref_base, "ref")
    try:
        return run_child({"what": "verify", "dbs": dbs, "ref": ref})
    finally:
        shutil.rmtree(ref, ignore_errors=True)


def verdict(reports):
    ok = all(r["integrity"] == ["ok"] and not r["bad"] and not r["blob_mismatch"]
             for r in reports)
    rows = sum(r["rows"] for r in reports)
    bad = sum(len(r["bad"]) for r in reports)
    mism = sum(r["blob_mismatch"] for r in reports)
    integ = sorted({";".join(r["integrity"]) for r in reports})
    journals = sorted({r["journal"] for r in reports})
    return ok, (f"integrity {'/'.join(integ)}; {rows} rows, {bad} differ from a fresh "
                f"computation, {mism} blobs differ from a fresh cache's; journal "
                f"{'/'.join(journals)}")


def summed_info(infos):
    """The workers' cache_info() added up; memory figures are the largest worker's."""
    infos = [i for i in infos if isinstance(i, dict)]
    if not infos:
        return None
    out = dict(infos[0])
    for info in infos[1:]:
        for k, v in info.items():
            if isinstance(v, int) and not isinstance(v, bool) and isinstance(out.get(k), int):
                out[k] = max(out[k], v) if k.startswith("memory") else out[k] + v
    return out


def info_text(info):
    """cache_info() in short: hits/misses per layer, memory used/limit, rows stored, stores and
    reads skipped."""
    if not isinstance(info, dict):
        return ""
    info, parts = dict(info), []
    info.pop("path", None)
    for label, hits, misses in (("basis", "basis_hits", "basis_misses"),
                                ("sym", "symbol_hits", "symbol_misses")):
        if hits in info and misses in info:
            parts.append(f"{label} {info.pop(hits)}/{info.pop(misses)}")
    if "memory_used" in info and "memory_limit" in info:
        used, limit = info.pop("memory_used"), info.pop("memory_limit")
        parts.append(f"mem {used / (1 << 20):.1f}/{limit / (1 << 20):.0f}M")
    for key, label in (("rows_stored", "stored"), ("stores_skipped", "skipped"),
                       ("reads_skipped", "read-skips")):
        if key in info:
            parts.append(f"{label} {info.pop(key)}")
    parts += [f"{k}={v}" for k, v in info.items() if not k.endswith("_entries")]
    return " ".join(parts)


class Table:
    """One row per workload, run and side; seconds are wall time of the replay alone (workers:
    first start to last end), cpu its process time (workers: summed)."""

    def __init__(self):
        self.rows = []

    def add(self, **row):
        self.rows.append(row)
        print(self.format(row), flush=True)

    @staticmethod
    def header():
        return (f"{'workload':<10}{'run':<11}{'side':<7}{'seconds min/med/max':>21}{'cpu':>7}"
                f"{'/memo':>7}{'calls':>8}{'distinct':>9}{'errors':>7}{'refused':>8}"
                f"{'rssMiB':>7}{'load1':>6}  cache_info: hits/misses, memory, rows")

    @staticmethod
    def format(row):
        s = sorted(row["seconds"])
        med = statistics.median(s)
        secs = f"{med:.3f}" if len(s) == 1 else f"{s[0]:.3f}/{med:.3f}/{s[-1]:.3f}"
        ratio = f"{row['ratio']:.1f}" if row.get("ratio") else ""
        return (f"{row['workload']:<10}{row['run']:<11}{row['side']:<7}{secs:>21}"
                f"{statistics.median(row['cpu']):>7.2f}{ratio:>7}{row['calls']:>8}"
                f"{row['distinct']:>9}{row['errors']:>7}{row['refused']:>8}{row['rss']:>7.0f}"
                f"{row['load']:>6.1f}  {row['info']}").rstrip()


def print_errors(title, errors):
    if errors:
        print(f"  exceptions in {title}:")
        for msg, n in sorted(errors.items(), key=lambda kv: -kv[1]):
            print(f"    {n:>5} x {msg[:200]}")


def run_workload(name, stream_file, stats, args, table, verdicts):
    disk_base, shm_base = args.disk_dir, args.tmpfs_dir
    sides = [("zelqua", "plain"), ("+memo", "memo")]
    runs = collections.defaultdict(list)  # (run, side) -> list of child results / passes
    for _ in range(args.runs):
        for side, mode in sides:
            cache = fresh_dir(disk_base, "disk")
            try:
                r = run_child({"what": "replay", "stream": stream_file, "mode": mode,
                               "cache": cache, "passes": 2})
                runs[("cold-disk", side)].append((r, r["passes"][0]))
                runs[("warm-same", side)].append((r, r["passes"][1]))
                r = run_child({"what": "replay", "stream": stream_file, "mode": mode,
                               "cache": cache, "passes": 1})
                runs[("warm-new", side)].append((r, r["passes"][0]))
            finally:
                shutil.rmtree(cache, ignore_errors=True)
            if shm_base:
                cache = fresh_dir(shm_base, "tmpfs")
                try:
                    r = run_child({"what": "replay", "stream": stream_file, "mode": mode,
                                   "cache": cache, "passes": 1})
                    runs[("cold-tmpfs", side)].append((r, r["passes"][0]))
                finally:
                    shutil.rmtree(cache, ignore_errors=True)
    load = os.getloadavg()[0]
    for run in ("cold-disk", "cold-tmpfs", "warm-same", "warm-new"):
        medians = {side: statistics.median(p["seconds"] for _r, p in runs[(run, side)])
                   for side, _ in sides if runs.get((run, side))}
        for side, _ in sides:
            got = runs.get((run, side))
            if not got:
                continue
            errors = collections.Counter()
            for _r, p in got:
                errors.update(p["errors"])
            ratio = (medians[side] / medians["+memo"]
                     if side != "+memo" and medians.get("+memo") else None)
            table.add(workload=name, run=run, side=side,
                      seconds=[p["seconds"] for _r, p in got], cpu=[p["cpu"] for _r, p in got],
                      ratio=ratio, calls=got[0][0]["calls"], distinct=stats["distinct"],
                      errors=sum(errors.values()), refused=sum(p["refused"] for _r, p in got),
                      rss=max(r["rss_mib"] for r, _ in got), info=info_text(got[-1][1]["info"]),
                      load=load)
            print_errors(f"{name} {run} {side}", errors)
    if args.workers and name in args.worker_workloads:
        walls, done = {}, {}
        for side, mode in sides:
            seconds, cpu, errors, refused, rss, texts = [], [], collections.Counter(), 0, 0, []
            per_worker, info = [], ""
            for _ in range(args.runs):
                cache = fresh_dir(disk_base, "workers")
                try:
                    t0 = time.time() + 1.0
                    procs = [spawn({"what": "replay", "stream": stream_file, "mode": mode,
                                    "cache": cache, "passes": 1,
                                    "start_at": t0 + k * args.stagger})
                             for k in range(args.workers)]
                    results = [collect(p) for p in procs]
                    passes = [r["passes"][0] for r in results]
                    seconds.append(max(p["end"] for p in passes) - min(p["start"] for p in passes))
                    cpu.append(sum(p["cpu"] for p in passes))
                    per_worker += [p["seconds"] for p in passes]
                    for p in passes:
                        errors.update(p["errors"])
                        refused += p["refused"]
                    info = info_text(summed_info([p["info"] for p in passes]))
                    rss = max(rss, max(r["rss_mib"] for r in results))
                    ok, text = verdict(verify([os.path.join(cache, "cgbasis.db")],
                                              shm_base or disk_base))
                    verdicts.append((f"{name} workers{args.workers} {side}", ok, text))
                    texts.append(("OK  " if ok else "BAD ") + text)
                finally:
                    shutil.rmtree(cache, ignore_errors=True)
            walls[side] = statistics.median(seconds)
            note = f"per worker {min(per_worker):.2f}-{max(per_worker):.2f} s; all workers: {info}"
            done[side] = dict(workload=name, run=f"workers{args.workers}", side=side,
                              seconds=seconds, cpu=cpu, calls=results[0]["calls"] * args.workers,
                              distinct=stats["distinct"], errors=errors, refused=refused,
                              rss=rss, info=note, load=os.getloadavg()[0], texts=texts)
        for side, _ in sides:
            row = done[side]
            texts, errors = row.pop("texts"), row["errors"]
            row["errors"] = sum(errors.values())
            row["ratio"] = walls[side] / walls["+memo"] if side != "+memo" else None
            table.add(**row)
            print_errors(f"{name} workers {side}", errors)
            for t in texts:
                print(f"  rows after workers: {t}")


def sync_profile(name, stream_file, args):
    """Cold disk run under strace, counting only the sync calls: their share of the wall time."""
    if not shutil.which("strace"):
        print("  (strace not found: no sync profile)")
        return
    cache = fresh_dir(args.disk_dir, "strace")
    out = os.path.join(cache, "strace.txt")
    try:
        cfg = {"what": "replay", "stream": stream_file, "mode": "plain", "cache": cache,
               "passes": 1}
        proc = subprocess.run(["strace", "-f", "-c", "-o", out, "-e",
                               "trace=fsync,fdatasync,unlink", sys.executable,
                               os.path.abspath(__file__), "--child", json.dumps(cfg)],
                              capture_output=True, text=True)
        secs = next(json.loads(l[7:]) for l in proc.stdout.splitlines()
                    if l.startswith("RESULT "))["passes"][0]["seconds"]
        print(f"  sync profile {name} cold-disk zelqua: {secs:.2f} s wall")
        with open(out) as f:
            for line in f:
                if line.strip() and not line.startswith(("-", "% time")):
                    print("    " + line.rstrip())
    finally:
        shutil.rmtree(cache, ignore_errors=True)


def kill_mode(args, streams):
    """SIGKILL writers at random moments; then integrity and every row against fresh bases."""
    rng = random.Random(12345)
    name = args.kill_workload
    dbs, kills, finished = [], 0, 0
    writers, seed = [], itertools.count()
    t_start = time.time()

    def new_cache():
        path = fresh_dir(args.disk_dir, "kill")
        dbs.append(os.path.join(path, "cgbasis.db"))
        return path

    def start_writer():
        p = spawn({"what": "replay", "stream": streams[name], "mode": "plain", "cache": cache,
                   "passes": 1, "shuffle": next(seed), "go": True})
        p.stdout.readline()  # "go": from here on it computes and stores
        return p

    cache = new_cache()
    while kills < args.kill:
        while len(writers) < args.kill_writers:
            writers.append(start_writer())
        time.sleep(rng.uniform(0.0, args.kill_max_delay))
        victim = writers.pop(rng.randrange(len(writers)))
        alive = victim.poll() is None
        if alive:
            victim.kill()
            kills += 1
        victim.communicate()
        if not alive:
            # It got through its whole list: every row is stored, so nothing is written here
            # any more. The others die where they are, and writing starts over in a new cache.
            finished += 1
            for w in writers:
                if w.poll() is None:
                    w.kill()
                    kills += 1
                w.communicate()
            writers = []
            cache = new_cache()
    for w in writers:
        if w.poll() is None:
            w.kill()
            kills += 1
        w.communicate()
    elapsed = time.time() - t_start
    reports = verify(dbs, args.tmpfs_dir or args.disk_dir)
    ok, text = verdict(reports)
    print(f"kill: {kills} SIGKILLs of {name} writers ({args.kill_writers} at a time, "
          f"{finished} ran to the end) in {elapsed:.0f} s over {len(dbs)} cache directories")
    print(f"kill verdict: {'OK' if ok else 'BAD'}: {text}")
    for r in reports:
        if r["integrity"] != ["ok"] or r["bad"] or r["blob_mismatch"]:
            print(f"  {r['db']}: {r['integrity'][:3]} bad {r['bad'][:5]}")
    if not args.keep:
        for db in dbs:
            shutil.rmtree(os.path.dirname(db), ignore_errors=True)
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--only", nargs="+", metavar="WORKLOAD", choices=sorted(WORKLOADS))
    parser.add_argument("--runs", type=int, default=1, help="repeat each run N times")
    parser.add_argument("--workers", type=int, default=8, help="0 skips the shared-cache run")
    parser.add_argument("--worker-workloads", nargs="+", metavar="WORKLOAD",
                        help="workloads for the shared-cache run (default: half-S10, "
                             "half-S20, peps-D1 among those selected)")
    parser.add_argument("--stagger", type=float, default=0.2, help="seconds between starts")
    parser.add_argument("--quick", action="store_true",
                        help="shorter sweeps of half-S5, half-S10 and peps-D1, 4 workers")
    parser.add_argument("--kill", type=int, nargs="?", const=100, default=0, metavar="N",
                        help="SIGKILL writers N times (default 100) and check the cache")
    parser.add_argument("--kill-workload", default="half-S20", choices=sorted(WORKLOADS))
    parser.add_argument("--kill-writers", type=int, default=3)
    parser.add_argument("--kill-max-delay", type=float, default=0.6)
    parser.add_argument("--disk-dir", default=os.path.join(os.getcwd(), "bench-workload-cache"))
    parser.add_argument("--tmpfs-dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    parser.add_argument("--sync-profile", action="store_true",
                        help="also run each cold-disk zelqua run under strace -c")
    parser.add_argument("--keep", action="store_true", help="keep the kill-mode caches")
    args = parser.parse_args()
    if args.child:
        child_main(json.loads(args.child))
        return 0

    # --kill on its own runs only the kill test; with --only it runs after those workloads
    names = args.only or ([] if args.kill else list(QUICK) if args.quick else DEFAULT)
    if args.quick and args.workers == 8:
        args.workers = 4
    if args.worker_workloads is None:
        args.worker_workloads = [n for n in ("half-S10", "half-S20", "peps-D1") if n in names]
        if not args.worker_workloads:
            args.worker_workloads = names[:1]
    os.makedirs(args.disk_dir, exist_ok=True)
    import zelqua

    print(f"# zelqua {zelqua.__file__}")
    print(f"# {os.cpu_count()} cpus; uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    print(f"# disk {args.disk_dir}, tmpfs {args.tmpfs_dir}; runs {args.runs}; workers "
          f"{args.workers} on {' '.join(args.worker_workloads)} (stagger {args.stagger} s); "
          f"cache_info {'yes' if hasattr(zelqua, 'cache_info') else 'absent'}")
    print(f"# command: {' '.join(sys.argv)}")
    tmp = tempfile.mkdtemp(prefix="zq-streams-", dir=args.tmpfs_dir or args.disk_dir)
    streams, verdicts, failures = {}, [], 0
    try:
        for name in dict.fromkeys(names + ([args.kill_workload] if args.kill else [])):
            calls = generate(name, args.quick)
            stats = stream_stats(calls)
            streams[name] = os.path.join(tmp, name + ".pickle")
            with open(streams[name], "wb") as f:
                pickle.dump(calls, f)
            del calls  # children load it; a large parent would only slow their start
            if name in names:
                print(f"# {name}: {stats['calls']} calls, {stats['distinct']} distinct, each "
                      f"repeated {stats['repeat_min']}-{stats['repeat_max']} times "
                      f"(median {stats['repeat_median']})")
            streams[name + ".stats"] = stats
        table = Table()
        if names:
            print(Table.header())
        for name in names:
            run_workload(name, streams[name], streams[name + ".stats"], args, table, verdicts)
            if args.sync_profile:
                sync_profile(name, streams[name], args)
        if names:
            print()
            print(Table.header())
        for row in table.rows:
            print(Table.format(row))
            failures += row["errors"]
        for title, ok, text in verdicts:
            print(f"# rows after {title}: {'OK' if ok else 'BAD'}: {text}")
            failures += not ok
        if args.kill:
            failures += not kill_mode(args, streams)
        print(f"# uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
