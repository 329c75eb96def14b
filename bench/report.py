#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Writes bench/REPORT.md and the two plots from the raw outputs of
bench/report.sh (Google Benchmark JSON, callgrind files, footprint samples).

Usage: report.py RAW_DIR BENCH_DIR BUILD_DIR
"""
import collections
import json
import os
import re
import subprocess
import sys

RAW, BENCH, BUILD = sys.argv[1], sys.argv[2], sys.argv[3]


def path(name):
    return os.path.join(RAW, name)


MACHINE = dict(line.rstrip("\n").split("=", 1) for line in open(path("machine.txt")) if "=" in line)
CALLS = int(MACHINE["calls"])
PAYLOAD_CALLS = int(MACHINE["payload_calls"])

# --- Google Benchmark ---------------------------------------------------------


def load(name):
    """run name -> aggregate name -> record."""
    runs = collections.defaultdict(dict)
    with open(path(name + ".json")) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("run_type") == "aggregate":
                runs[b["run_name"]][b["aggregate_name"]] = b
    return runs


def agg(runs, run, key, which="median"):
    rec = runs[run][which]
    return float(rec[key])


def rng(runs, run, key, scale=1.0, fmt="{:.0f}"):
    """median (min-max) of a field."""
    med, lo, hi = (agg(runs, run, key, w) * scale for w in ("median", "min", "max"))
    return fmt.format(med) + " (" + fmt.format(lo) + "–" + fmt.format(hi) + ")"


def time_us(runs, run, which="median"):
    rec = runs[run][which]
    unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[rec["time_unit"]]
    return float(rec["real_time"]) * unit


def time_rng(runs, run, fmt="{:.0f}"):
    med, lo, hi = (time_us(runs, run, w) for w in ("median", "min", "max"))
    return fmt.format(med) + " (" + fmt.format(lo) + "–" + fmt.format(hi) + ")"


# --- callgrind ------------------------------------------------------------------


def cg_file(tag, n):
    return path("cg.%s.%d.out" % (tag, n))


def cg_total(tag, n):
    with open(cg_file(tag, n)) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise ValueError("no total in " + cg_file(tag, n))


_annotations = {}


def cg_inclusive(tag, n, pattern):
    """Inclusive cost of the first function whose line holds pattern."""
    key = (tag, n)
    if key not in _annotations:
        _annotations[key] = subprocess.run(
            ["callgrind_annotate", "--inclusive=yes", "--threshold=100", cg_file(tag, n)],
            capture_output=True, text=True, check=True).stdout.splitlines()
    # The function's own line carries the largest figure: lines of code
    # inlined from other files carry parts of it.
    best = 0
    for line in _annotations[key]:
        if line.startswith("-- Auto-annotated source"):
            break
        m = re.match(r"^\s*([\d,]+) ", line)
        if m and pattern in line:
            best = max(best, int(m.group(1).replace(",", "")))
    return best


_self = {}


def cg_self_by_object(tag, n):
    """Self cost per object file, read from the callgrind file itself."""
    key = (tag, n)
    if key in _self:
        return _self[key]
    names = {}
    cost = collections.Counter()
    fn_cost = collections.Counter()
    ob = fn = None
    after_calls = False
    rx = re.compile(r"^(ob|fl|fi|fe|fn|cob|cfi|cfl|cfn)=\((\d+)\)(?: (.*))?$")
    with open(cg_file(tag, n)) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                if after_calls:
                    after_calls = False
                    continue
                parts = line.split()
                if len(parts) >= 2:
                    cost[ob] += int(parts[1])
                    fn_cost[fn] += int(parts[1])
                continue
            m = rx.match(line)
            if m:
                kind, idx, name = m.groups()
                space = "ob" if kind in ("ob", "cob") else kind.lstrip("c")
                if name is not None:
                    names[(space, idx)] = name
                if kind == "ob":
                    ob = names.get(("ob", idx))
                elif kind == "fn":
                    fn = names.get(("fn", idx))
            elif line.startswith("calls="):
                after_calls = True
    _self[key] = (cost, fn_cost)
    return _self[key]


def per_call(f, tag, n, *args):
    return (f(tag, 2 * n, *args) - f(tag, n, *args)) / n


def object_self_per_call(tag, n, name):
    """Self cost per call of the code in the object files whose name holds name."""
    a, b = cg_self_by_object(tag, n)[0], cg_self_by_object(tag, 2 * n)[0]
    lib = lambda c: sum(v for k, v in c.items() if k and name in os.path.basename(k))
    return (lib(b) - lib(a)) / n


def function_self_per_call(tag, n, name):
    a, b = cg_self_by_object(tag, n)[1], cg_self_by_object(tag, 2 * n)[1]
    return (b[name] - a[name]) / n


def ours_per_call(tag, n):
    return object_self_per_call(tag, n, "libvelmor")


def have(tag, n):
    return os.path.exists(cg_file(tag, n)) and os.path.exists(cg_file(tag, 2 * n))


# --- formatting -----------------------------------------------------------------


def num(v, digits=0):
    return "{:,.{d}f}".format(v, d=digits)


def pct(a, b):
    return "{:+.2f}%".format((a / b - 1) * 100)


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines) + "\n"


def met(ok):
    return "**met**" if ok else "**not met**"


def clean(text):
    """Commands as a reader runs them: from the build directory, SRC the source tree."""
    text = text.replace(os.path.abspath(RAW), "OUT")
    text = text.replace(os.path.abspath(BUILD) + "/", "")
    return text.replace(os.path.dirname(os.path.abspath(BENCH)) + "/", "SRC/")


md = []
goals = []


def out(s=""):
    md.append(s)


# --- the report -----------------------------------------------------------------

out("<!-- SPDX-License-Identifier: LGPL-2.1-or-later -->")
out("# libvelmor performance report")
out()
out("Written by `bench/report.sh [build-dir]`, which builds the suite, runs every "
    "measurement against private `dbus-daemon`s that the programs start themselves, and "
    "writes this file and the two plots. Timings are real time on a machine shared with "
    "other jobs, so they are noisy: every figure is the median of %s repetitions with the "
    "minimum and maximum in brackets, and every comparison is measured side by side in "
    "one run, one call (or batch) of each variant per iteration, in a shuffled or "
    "alternating order. Instruction counts come from "
    "callgrind, which does not depend on the load: each is (I(2N) − I(N)) / N, the cost of "
    "one call without start-up and shut-down." % MACHINE["reps"])
out()
out(table(["Machine", ""], [
    ["CPUs (nproc)", MACHINE["nproc"]],
    ["CPU model", MACHINE["cpu"]],
    ["Kernel", MACHINE["kernel"]],
    ["GLib", MACHINE["glib"]],
    ["sd-bus (libsystemd)", MACHINE["sdbus"]],
    ["Message bus", MACHINE["dbus"]],
    ["Compiler, build type", MACHINE["compiler"] + ", " + MACHINE["build_type"]],
    ["Load average at the end", MACHINE["load"]],
    ["Run time of the suite", "%d s" % int(MACHINE["seconds"])],
]))
goals_at = len(md)

# 1. client calls -----------------------------------------------------------------
clients = load("bench_clients")
out("## 1. Client call")
out()
out("`GetUser` (one string in; bool, two strings, a string array and a uint out) and "
    "`Reboot` (nothing in, an int out) called from one process, one call of each client "
    "per iteration in a shuffled order, against the same `VelmorSkeleton` service in a "
    "helper process: "
    "`velmor__call_*_sync`; by hand `g_dbus_proxy_call_sync` on a plain `GDBusProxy` and "
    "`g_dbus_connection_call_sync` with the same unpacking (the caller gets copies it "
    "owns); and an sd-bus client (`sd_bus_call_method`, `sd_bus_message_read`, copies "
    "of the strings). Instructions are those of the whole client process (the calling "
    "thread plus GDBus's worker thread) and, inclusive, of the call function itself.")
out()
variants = [("velmor", "velmor__call_*_sync"), ("gdbus_proxy", "g_dbus_proxy_call_sync"),
            ("gdbus_connection", "g_dbus_connection_call_sync"),
            ("sdbus_client", "sd-bus client")]
fn_pattern = {
    "velmor": {"get_user": ":velmor__call_get_user_sync ", "reboot": ":velmor__call_reboot_sync "},
    "gdbus_proxy": {"get_user": "proxy_get_user(", "reboot": "proxy_reboot("},
    "gdbus_connection": {"get_user": "connection_get_user(", "reboot": "connection_reboot("},
    "sdbus_client": {"get_user": "sdbus_get_user(", "reboot": "sdbus_reboot("},
}
instr = {}
for method in ("get_user", "reboot"):
    run = "clients/%s/real_time" % method
    rows = []
    for v, label in variants:
        tag = "clients.%s_%s" % (v, method)
        if v + "_us" not in clients[run]["median"]:
            continue
        t = rng(clients, run, v + "_us")
        ratio = "1" if v == "velmor" else "%.3f" % agg(clients, run, v + "_ratio")
        if have(tag, CALLS):
            total = per_call(cg_total, tag, CALLS)
            inc = per_call(cg_inclusive, tag, CALLS, fn_pattern[v][method])
            instr[(v, method)] = (total, inc)
            rows.append([label, t, ratio, num(total), num(inc)])
        else:
            rows.append([label, t, ratio, "–", "–"])
    out("**%s**" % ("GetUser" if method == "get_user" else "Reboot"))
    out()
    out(table(["Client", "µs per call, median (min–max)", "velmor time / this",
               "client instructions per call", "call function, inclusive"], rows))

gu = "clients/get_user/real_time"
anchor_rows = []
v_total = instr[("velmor", "get_user")][0]
p_total = instr[("gdbus_proxy", "get_user")][0]
c_total = instr[("gdbus_connection", "get_user")][0]
anchor_rows.append(["Blocking GDBus call, round trip", "340–450 µs",
                    "%.0f µs (g_dbus_connection_call_sync), %.0f µs (g_dbus_proxy_call_sync)"
                    % (agg(clients, gu, "gdbus_connection_us"), agg(clients, gu, "gdbus_proxy_us"))])
anchor_rows.append(["Client instructions of a blocking GDBus call", "about 190,000",
                    "%s (connection call), %s (proxy call)" % (num(c_total), num(p_total))])
anchor_rows.append(["GDBusProxy call against raw connection call", "the same",
                    "instructions %s, time %.3f×" % (pct(p_total, c_total),
                                                    agg(clients, gu, "gdbus_proxy_us")
                                                    / agg(clients, gu, "gdbus_connection_us"))])
if ("sdbus_client", "get_user") in instr:
    s_total = instr[("sdbus_client", "get_user")][0]
    anchor_rows.append(["sd-bus client against the same GDBus service", "about 2× faster, "
                        "about 11,000 instructions",
                        "%.2f× faster than g_dbus_connection_call_sync, %s instructions"
                        % (agg(clients, gu, "gdbus_connection_us")
                           / agg(clients, gu, "sdbus_client_us"), num(s_total))])
if "sdbus_both_ends_us" in clients[gu]["median"]:
    anchor_rows.append(["sd-bus on both ends", "about 4–5× faster",
                        "%.2f× faster than the GDBus connection call (%.0f µs)"
                        % (agg(clients, gu, "gdbus_connection_us")
                           / agg(clients, gu, "sdbus_both_ends_us"),
                           agg(clients, gu, "sdbus_both_ends_us"))])
anchor_rows.append(["Peer to peer (no bus in between)", "saves about 35%",
                    "connection call %.0f µs against %.0f µs through the bus (%+.0f%%); "
                    "velmor %.0f µs against %.0f µs (%+.0f%%)"
                    % (agg(clients, gu, "gdbus_connection_p2p_us"),
                       agg(clients, gu, "gdbus_connection_us"),
                       (agg(clients, gu, "gdbus_connection_p2p_us")
                        / agg(clients, gu, "gdbus_connection_us") - 1) * 100,
                       agg(clients, gu, "velmor_p2p_us"), agg(clients, gu, "velmor_us"),
                       (agg(clients, gu, "velmor_p2p_us") / agg(clients, gu, "velmor_us") - 1)
                       * 100)])
anchor_rows.append(["Floor of a round trip relayed through a third process", "about 50 µs",
                    "%s µs (one byte over Unix sockets through a relay process)"
                    % rng(clients, gu, "relay_floor_us")])
out("**The known figures, reproduced in the same interleaving**")
out()
out(table(["What is known", "Known", "Measured here"], anchor_rows))

v_inc = instr[("velmor", "get_user")][1]
p_inc = instr[("gdbus_proxy", "get_user")][1]
r_v, r_p = instr[("velmor", "reboot")][0], instr[("gdbus_proxy", "reboot")][0]
client_excess = max((v_total / p_total - 1), (r_v / r_p - 1)) * 100
# velmor's time over the hand-written proxy call's
time_ratio_gu = agg(clients, gu, "gdbus_proxy_ratio")
time_ratio_rb = agg(clients, "clients/reboot/real_time", "gdbus_proxy_ratio")
out("libvelmor against the hand-written proxy call: %s instructions for GetUser "
    "(the call function alone %s), %s for Reboot; time %.3f× and %.3f×." %
    (pct(v_total, p_total), pct(v_inc, p_inc), pct(r_v, r_p), time_ratio_gu, time_ratio_rb))
out()
goals.append(["Client call: at most 3% above the hand-written GDBus call in instructions",
              "GetUser %s, Reboot %s (whole client process)" % (pct(v_total, p_total),
                                                                pct(r_v, r_p)),
              met(client_excess <= 3)])

def spread(runs, run, key):
    return (agg(runs, run, key, "max") - agg(runs, run, key, "min")) / agg(runs, run, key)


# Noise: how far the repetitions of either side scatter.
gu_spread = max(spread(clients, gu, k) for k in ("velmor_us", "gdbus_proxy_us"))
rb_spread = max(spread(clients, "clients/reboot/real_time", k)
                for k in ("velmor_us", "gdbus_proxy_us"))
goals.append(["Client call: within noise in time",
              "GetUser %.3f×, Reboot %.3f× (time of velmor over the hand-written proxy call; "
              "the repetitions scatter by %.0f%% and %.0f%%)"
              % (time_ratio_gu, time_ratio_rb, gu_spread * 100, rb_spread * 100),
              met(abs(time_ratio_gu - 1) <= gu_spread and abs(time_ratio_rb - 1) <= rb_spread)])

# 2. service side --------------------------------------------------------------------
skel = load("bench_skeleton")
slice_runs = load("slice")
out("## 2. Service side")
out()
out("A `GetUser` round trip served by `VelmorSkeleton` (handle signal, completion "
    "function) against the same answer from a hand-written `GDBusInterfaceVTable`, both "
    "in one service thread on connections of their own, the same client "
    "(`bench_skeleton`). Instructions are those of the service process (callgrind, the "
    "client in a helper process).")
out()
sk_total = per_call(cg_total, "skeleton.skeleton", CALLS)
raw_total = per_call(cg_total, "skeleton.raw", CALLS)
sk_inc = per_call(cg_inclusive, "skeleton.skeleton", CALLS, "_velmor__skeleton_handle_method_call(")
raw_inc = per_call(cg_inclusive, "skeleton.raw", CALLS, "velmor_bench::raw_method_call(")
complete = per_call(cg_inclusive, "skeleton.skeleton", CALLS, ":velmor__complete_get_user ")
claim = per_call(cg_inclusive, "skeleton.skeleton", CALLS, "velmor::claim_answer(")
emitv = per_call(cg_inclusive, "skeleton.skeleton", CALLS, ":g_signal_emitv ")
alt = "round_trip/alternating/real_time"
rt_ratio = agg(skel, alt, "ratio")
a_sk = agg(skel, "round_trip/skeleton/real_time", "service_allocs")
a_raw = agg(skel, "round_trip/raw_vtable/real_time", "service_allocs")
s_sk = agg(slice_runs, "round_trip/skeleton/real_time", "service_allocs")
s_raw = agg(slice_runs, "round_trip/raw_vtable/real_time", "service_allocs")
out(table(["", "skeleton", "raw vtable", "skeleton / raw"], [
    ["Round trip, alternating call by call, µs", rng(skel, alt, "skeleton_us"),
     rng(skel, alt, "raw_us"), "%.3f" % rt_ratio],
    ["Round trip, each on its own, µs", time_rng(skel, "round_trip/skeleton/real_time"),
     time_rng(skel, "round_trip/raw_vtable/real_time"),
     "%.3f" % (time_us(skel, "round_trip/skeleton/real_time")
               / time_us(skel, "round_trip/raw_vtable/real_time"))],
    ["Service instructions per call, whole process", num(sk_total), num(raw_total),
     pct(sk_total, raw_total)],
    ["Method-call handler, inclusive", num(sk_inc), num(raw_inc), pct(sk_inc, raw_inc)],
    ["Allocations per call, service thread (malloc family)", "%.2f" % a_sk, "%.2f" % a_raw,
     "%+.2f" % (a_sk - a_raw)],
    ["Same with G_SLICE=always-malloc", "%.2f" % s_sk, "%.2f" % s_raw, "%+.2f" % (s_sk - s_raw)],
]))
out("Of the skeleton's method-call handler, the signal emission (`g_signal_emitv`, "
    "inclusive, with the generic marshaller and the handler, which answers through "
    "`velmor__complete_get_user` and so sends the reply) costs %s instructions per call, of "
    "which the completion costs %s (the mark that claims the answer, an atomic swap of the "
    "invocation's qdata, %s). Known: serving a call costs about 200,000 instructions; here "
    "the raw vtable service costs %s."
    % (num(emitv), num(complete), num(claim), num(raw_total)))
out()
cae = "completion_after_emission/3.4MB_in_flight/iterations:500/real_time"
out("**A completion after an emission.** The handler sends a 3.4 MB signal, which GDBus's "
    "worker is still writing when the completion runs, emits UserDatabaseUpdated, then "
    "completes; the time inside `velmor__complete_get_user`, 500 calls per repetition: "
    "p50 %s µs, p99 %s µs, the largest %s µs. The completion only queues its reply."
    % (rng(skel, cae, "p50_us", fmt="{:.1f}"), rng(skel, cae, "p99_us", fmt="{:.1f}"),
       rng(skel, cae, "max_us", fmt="{:.1f}")))
out()
goals.append(["Skeleton: service instructions at most 1.02× the raw vtable's",
              "%.3f× (%s against %s per call)" % (sk_total / raw_total, num(sk_total),
                                                  num(raw_total)),
              met(sk_total / raw_total <= 1.02)])
goals.append(["Skeleton: a completion after an emission with 3.4 MB in flight, p99 at most 0.1 ms",
              "%.1f µs" % agg(skel, cae, "p99_us"), met(agg(skel, cae, "p99_us") <= 100)])
goals.append(["Skeleton: round trip at most 10% above the raw-vtable handler",
              "%.3f× (alternating), service instructions %s" % (rt_ratio, pct(sk_total, raw_total)),
              met(rt_ratio <= 1.10)])
goals.append(["Skeleton: exactly one allocation of our own per dispatched call",
              "%+.2f allocations per call over the raw handler (%+.2f with G_SLICE=always-malloc); "
              "the completion skips GIO's signature check, which allocates"
              % (a_sk - a_raw, s_sk - s_raw), met(round(a_sk - a_raw, 1) <= 1.0)])

# 3. async ----------------------------------------------------------------------
asy = load("bench_async")
out("## 3. Asynchronous throughput")
out()
out("K `GetUser` calls in flight through one proxy, started from and finished in the "
    "main loop (each finished call starts the next): `velmor__call_get_user` + `_finish` "
    "against `g_dbus_proxy_call` + `g_dbus_proxy_call_finish` on a plain `GDBusProxy` with "
    "the same unpacking; one batch of each per iteration, the order alternating "
    "(`bench_async`).")
out()
rows = []
points = []
worst_async = 0
for k in (1, 8, 64, 512):
    run = "async/in_flight/%d/real_time" % k
    r = agg(asy, run, "ratio")
    worst_async = max(worst_async, abs(r - 1))
    rows.append([k, rng(asy, run, "velmor_calls_per_s"), rng(asy, run, "raw_calls_per_s"),
                 "%.3f" % r])
    points.append((k, agg(asy, run, "velmor_calls_per_s"), agg(asy, run, "raw_calls_per_s"),
                   agg(asy, run, "velmor_calls_per_s", "min"),
                   agg(asy, run, "velmor_calls_per_s", "max"),
                   agg(asy, run, "raw_calls_per_s", "min"), agg(asy, run, "raw_calls_per_s", "max")))
out(table(["Calls in flight", "velmor calls/s", "raw GDBus calls/s", "velmor / raw"], rows))
out("![Throughput against calls in flight](throughput-inflight.png)")
out()
with open(path("inflight.dat"), "w") as f:
    for p in points:
        f.write(" ".join(str(x) for x in p) + "\n")

# 4. threads --------------------------------------------------------------------
thr = load("bench_threads")
out("## 4. Threads")
out()
out("T threads making blocking `GetUser` calls, through one shared proxy or each through "
    "a proxy of its own (all on one connection): `velmor__call_get_user_sync` against "
    "`g_dbus_proxy_call_sync` on plain `GDBusProxy` objects, one round of each per "
    "iteration, the order alternating (`bench_threads`). Scaling is calls/s over the "
    "1-thread figure of the same kind.")
out()
rows = []
worst_threads = 0
for mode in ("shared_proxy", "own_proxy"):
    base_v = agg(thr, "threads/%s/1/real_time" % mode, "velmor_calls_per_s")
    base_r = agg(thr, "threads/%s/1/real_time" % mode, "raw_calls_per_s")
    for t in (1, 2, 4, 8, 16):
        run = "threads/%s/%d/real_time" % (mode, t)
        r = agg(thr, run, "ratio")
        worst_threads = max(worst_threads, abs(r - 1))
        rows.append([mode.replace("_", " "), t, rng(thr, run, "velmor_calls_per_s"),
                     rng(thr, run, "raw_calls_per_s"), "%.3f" % r,
                     "%.2f / %.2f" % (agg(thr, run, "velmor_calls_per_s") / base_v,
                                      agg(thr, run, "raw_calls_per_s") / base_r)])
out(table(["Proxy", "Threads", "velmor calls/s", "raw GDBus calls/s", "velmor / raw",
           "scaling velmor / raw"], rows))
out("The curve flattens where the single-threaded service and bus, and GDBus's one worker "
    "thread per process, are saturated; client, bus and service share the machine's CPUs "
    "with each other and with other jobs.")
out()
goals.append(["Async and thread scaling: the same curve as raw GDBus within 5% at every point",
              "largest difference of the medians: %.1f%% (async), %.1f%% (threads)"
              % (worst_async * 100, worst_threads * 100),
              met(worst_async <= 0.05 and worst_threads <= 0.05)])

# 5. one-shot --------------------------------------------------------------------
one = load("bench_oneshot")
out("## 5. One-shot calls")
out()
out("`velmor_reboot` (a fresh proxy on the system bus per call, as designed) against "
    "`velmor__call_reboot_sync` on a proxy built once; the system bus is the private bus "
    "(`bench_oneshot`). Below it, where the time goes: the pieces of a one-shot call "
    "timed on their own.")
out()
reused = time_us(one, "reboot/reused_proxy/real_time")
rows = []
for run, label in [("reboot/one_shot", "velmor_reboot (on the layer's own connection, kept)"),
                   ("reboot/one_shot_bus_held", "velmor_reboot, the host holding GIO's system bus too"),
                   ("reboot/reused_proxy", "velmor__call_reboot_sync on a reused proxy"),
                   ("setup/connection", "open and close a bus connection (with Hello)"),
                   ("setup/velmor_proxy_new", "build and drop a VelmorProxy"),
                   ("setup/velmor_proxy_new_second", "the same beside another proxy for the object"),
                   ("setup/gdbus_proxy_new", "build and drop a plain GDBusProxy")]:
    r = run + "/real_time"
    rows.append([label, time_rng(one, r), "%.2f" % (time_us(one, r) / reused)])
out(table(["", "µs, median (min–max)", "× reused-proxy call"], rows))
msgs = open(path("messages.txt")).read()
per = dict(re.findall(r"^(\w+): ([\d.]+) messages per call", msgs, re.M))
out(table(["Bus messages, counted by a monitor connection (100 of each)", "per call"], [
    ["velmor_reboot", per.get("one_shot")],
    ["velmor_reboot, the host holding GIO's system bus too", per.get("one_shot_bus_held")],
    ["call on a reused proxy", per.get("reused_proxy")],
    ["building a VelmorProxy", per.get("velmor_proxy_new")],
    ["building a plain GDBusProxy", per.get("gdbus_proxy_new")],
    ["building a VelmorProxy beside another one for the object", per.get("velmor_proxy_new_second")],
]))
out("Known: building a GDBusProxy with no flags costs about 22 bus messages and 1.1 ms on a "
    "fresh connection (AddMatch ×3, GetNameOwner ×2, StartServiceByName, GetAll, "
    "RemoveMatch ×3), about 8 messages when another proxy for the object lives on the same "
    "connection. Measured here: %s messages for a one-shot call, of which %s are the proxy "
    "(%s for a plain GDBusProxy: the same), %s beside another proxy; the proxy costs %.0f µs "
    "(plain GDBusProxy %.0f µs). By kind:" %
    (per.get("one_shot"), per.get("velmor_proxy_new"), per.get("gdbus_proxy_new"),
     per.get("velmor_proxy_new_second"), time_us(one, "setup/velmor_proxy_new/real_time"),
     time_us(one, "setup/gdbus_proxy_new/real_time")))
out()
out("```")
out(msgs.rstrip())
out("```")
out()

# 6. signals ------------------------------------------------------------------------
sig = load("bench_signals")
out("## 6. Signals")
out()
out("One `velmor__emit_user_database_updated` on an exported skeleton, fanned out to N "
    "proxies in other processes (N/P proxies on one connection in each of P = min(N, 10) "
    "receiver processes): the time from the emission until the last proxy has seen it, "
    "taken with one clock (CLOCK_MONOTONIC) in all processes. \"velmor\" receivers listen "
    "on `VelmorProxy`'s `user-database-updated`, \"raw\" ones on a plain `GDBusProxy`'s "
    "`g-signal` (`bench_signals`, 100 emissions per repetition).")
out()
rows = []
for n in (1, 10, 100):
    v = "signals/velmor/%d/iterations:100/manual_time" % n
    r = "signals/raw/%d/iterations:100/manual_time" % n
    rows.append([n, int(agg(sig, v, "processes")), time_rng(sig, v), time_rng(sig, r),
                 "%.3f" % (time_us(sig, v) / time_us(sig, r))])
out(table(["Proxies", "Processes", "velmor µs until all have it", "raw GDBus µs", "velmor / raw"],
          rows))

# 7. payload -------------------------------------------------------------------------
pay = load("bench_payload")
out("## 7. Payload scaling")
out()
out("String arrays of 10, 1,000 and 100,000 entries (\"entry-0000000\" …). Out of the "
    "service: `GetUser` (the secondary groups) and `GetGroupListFull` (names, gids and a "
    "one-member list per group); into it: `Iod` and `Digest` (the arguments). libvelmor on "
    "both ends (`VelmorProxy` call function, `VelmorSkeleton` handler and completion) "
    "against GDBus by hand on both ends (plain `GDBusProxy`, a `GDBusInterfaceVTable` "
    "handler that reads the strings in place), one call of each per iteration in a shuffled "
    "order (`bench_payload`). "
    "Bytes are those of the message body that carries the entries; the marginal cost is "
    "the growth of the time per added entry from one size to the next.")
out()
rows = []
plot = collections.defaultdict(list)
linear = []
for case, label in [("get_user", "GetUser (out)"), ("get_group_list_full", "GetGroupListFull (out)"),
                    ("iod", "Iod (in)"), ("digest", "Digest (in)")]:
    prev = None
    for n in (10, 1000, 100000):
        run = "payload/%s/%d/real_time" % (case, n)
        vu, ru = agg(pay, run, "velmor_us"), agg(pay, run, "raw_us")
        b = agg(pay, run, "bytes")
        marginal = ""
        if prev is not None:
            m = (vu - prev[1]) / (n - prev[0]) * 1000
            marginal = "%.0f ns" % m
            if prev[0] == 1000:
                linear.append((label, prev_m, m))
            prev_m = m
        rows.append([label, num(n), num(b), rng(pay, run, "velmor_us"), rng(pay, run, "raw_us"),
                     "%.3f" % agg(pay, run, "raw_ratio"), "%.2f" % (vu * 1000 / b),
                     marginal])
        plot[case].append((n, vu / 1000, ru / 1000))
        prev = (n, vu)
out(table(["Method", "Entries", "Body bytes", "velmor µs", "raw GDBus µs", "velmor / raw",
           "velmor ns per byte", "marginal per entry"], rows))
out("![Latency against payload size](latency-payload.png)")
out()
with open(path("payload.dat"), "w") as f:
    for case in ("get_user", "get_group_list_full", "iod", "digest"):
        f.write("# %s\n" % case)
        for p in plot[case]:
            f.write("%d %g %g\n" % p)
        f.write("\n\n")
worst_lin = max(m2 / m1 for _, m1, m2 in linear)
out("Linear growth: the marginal cost per entry from 1,000 to 100,000 entries against the "
    "one from 10 to 1,000: " + ", ".join("%s %.2f×" % (l, m2 / m1) for l, m1, m2 in linear)
    + " (1 is a straight line; a quadratic step would make it grow with the size).")
out()

# callgrind at 100,000 entries
cg_rows = []
shares = []
for side, tags in [("client", [("get_user", "GetUser reply"), ("iod", "Iod argument")]),
                   ("service", [("iod", "Iod argument"), ("get_user", "GetUser reply")])]:
    for case, label in tags:
        tv, tr = "payload.%s.%s.velmor" % (side, case), "payload.%s.%s.raw" % (side, case)
        if not (have(tv, PAYLOAD_CALLS) and have(tr, PAYLOAD_CALLS)):
            continue
        total_v = per_call(cg_total, tv, PAYLOAD_CALLS)
        total_r = per_call(cg_total, tr, PAYLOAD_CALLS)
        if side == "client":
            inc_v = per_call(cg_inclusive, tv, PAYLOAD_CALLS, "velmor_call(std::")
            inc_r = per_call(cg_inclusive, tr, PAYLOAD_CALLS, "raw_call(std::")
        else:
            inc_v = per_call(cg_inclusive, tv, PAYLOAD_CALLS, "_velmor__skeleton_handle_method_call(")
            inc_r = per_call(cg_inclusive, tr, PAYLOAD_CALLS, "raw_call(_GDBusConnection")
        own = ours_per_call(tv, PAYLOAD_CALLS)
        share = max(inc_v - inc_r, 0) / total_v * 100
        shares.append((side, label, share))
        cg_rows.append([side, label, num(total_v), num(total_r), pct(total_v, total_r),
                        num(inc_v), num(inc_r), "%.2f%%" % share, num(own)])
out("**Callgrind at 100,000 entries**: instructions per call of the measured process, "
    "and inclusive of the code that differs — on the client the call with its unpacking "
    "(`velmor__call_*_sync` against the hand-written function), in the service the "
    "method-call handler with the handle signal, the handler and the completion "
    "(`_velmor__skeleton_handle_method_call` against the vtable handler). Our share is "
    "what libvelmor's side costs beyond the hand-written side, over the whole process; "
    "the last column is what runs in libvelmor.so itself.")
out()
out(table(["Process", "Payload", "velmor total", "raw total", "total, velmor / raw",
           "velmor inclusive", "raw inclusive", "our share", "in libvelmor.so"], cg_rows))
worst_share = max(s for _, _, s in shares) if shares else float("nan")
goals.append(["Payload: linear growth",
              "marginal cost per entry, 100,000 against 1,000 entries: at most %.2f×" % worst_lin,
              met(worst_lin <= 1.5)])
goals.append(["Payload: our own code's share of the time at 100,000 entries below 5%",
              "; ".join("%s %s %.2f%%" % (side, label, s) for side, label, s in shares),
              met(worst_share < 5)])

# 8. footprint ------------------------------------------------------------------------
out("## 8. Footprint")
out()
stripped = os.path.getsize(path("libvelmor.stripped.so"))
relocs = re.findall(r"Relocation section '([^']+)' at offset \S+ contains (\d+) entr",
                    open(path("relocations.txt")).read())
kinds = collections.Counter(re.findall(r"^\S+\s+\S+\s+(R_\w+)", open(path("relocations.txt")).read(),
                                       re.M))
init_size = 0
init_addr = 0
for line in open(path("sections.txt")):
    m = re.search(r"\]\s+\.init_array\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
    if m:
        init_addr, init_size = int(m.group(1), 16), int(m.group(2), 16)
entries = init_size // 8
symbols = {}
for line in open(path("symbols.txt")):
    parts = line.split()
    if len(parts) == 3:
        symbols[int(parts[0], 16)] = parts[2]
ctor_names = []
for line in open(path("relocations.txt")):
    parts = line.split()
    if len(parts) >= 4 and re.fullmatch(r"[0-9a-f]+", parts[0]):
        off = int(parts[0], 16)
        if init_addr <= off < init_addr + init_size and parts[2] == "R_X86_64_RELATIVE":
            ctor_names.append(symbols.get(int(parts[3], 16), "0x" + parts[3]))
ours = [n for n in ctor_names if n not in ("frame_dummy",)]
out(table(["libvelmor.so", ""], [
    ["Stripped size", "%s bytes (%.0f KiB)" % (num(stripped), stripped / 1024)],
    ["Relocations", ", ".join("%s: %s" % (s, n) for s, n in relocs) + " ("
     + ", ".join("%s %d" % (k, v) for k, v in kinds.most_common()) + ")"],
    [".init_array entries", "%d: %s" % (entries, ", ".join(ctor_names) or "none")],
]))
out("The one `.init_array` entry is `frame_dummy`, which the toolchain's crtbeginS.o puts "
    "in every shared library; libvelmor has no load-time constructor of its own (its "
    "interface description and tables are constant data). The relocations are almost all "
    "R_X86_64_RELATIVE: the pointers in that constant data (names, argument lists), which "
    "the dynamic loader adjusts once at load time."
    if not ours else "Constructors of our own: " + ", ".join(ours))
out()
goals.append(["Footprint: no load-time constructors of our own",
              ".init_array: %d entr%s (%s)" % (entries, "y" if entries == 1 else "ies",
                                               ", ".join(ctor_names)), met(not ours)])
samples = [tuple(float(x) for x in l.split()[1:]) for l in open(path("footprint.txt"))
           if l.startswith("sample ")]
head = [l[2:].strip() for l in open(path("footprint.txt")) if l.startswith("# ")]
out("Resident memory under load: %s (`bench_footprint`: the example service "
    "`tools/velmor-service` on a private bus with the sample state, VmRSS of both processes "
    "sampled every tenth of the run)." % "; ".join(head))
out()
out(table(["Calls", "client VmRSS kB", "service VmRSS kB", "calls/s"],
          [[num(s[0]), num(s[1]), num(s[2]), num(s[3])] for s in samples]))
if len(samples) >= 3:
    warm = samples[1]
    after = samples[1:]
    cg_c = samples[-1][1] - warm[1]
    cg_s = samples[-1][2] - warm[2]
    range_c = max(s[1] for s in after) - min(s[1] for s in after)
    range_s = max(s[2] for s in after) - min(s[2] for s in after)
    out("After the warm-up (the first tenth): client %+.0f kB (range %.0f kB), service "
        "%+.0f kB (range %.0f kB)." % (cg_c, range_c, cg_s, range_s))
    out()
    goals.append(["Footprint: resident memory flat after warm-up over %s calls"
                  % num(samples[-1][0]),
                  "client %+.0f kB, service %+.0f kB from the first sample after the warm-up to "
                  "the last" % (cg_c, cg_s), met(abs(cg_c) <= 256 and abs(cg_s) <= 256)])

# where we lose against sd-bus -----------------------------------------------------------
if ("sdbus_client", "get_user") in instr:
    s_total, s_inc = instr[("sdbus_client", "get_user")]
    worker = per_call(cg_inclusive, "clients.velmor_get_user", CALLS, ":start_thread ")
    out("## Where libvelmor loses against sd-bus, and why")
    out()
    out("An sd-bus client calling the same GDBus service takes %.0f µs against libvelmor's "
        "%.0f µs (%.2f×), and %s client instructions against %s (%.1f×). The difference is "
        "the GDBus stack under both libvelmor and the hand-written GDBus calls, which cost "
        "the same: a blocking GDBus call hands the message to GDBus's worker thread, which "
        "writes it, wakes up for the reply, parses it into a GVariant tree and wakes the "
        "calling thread again through a GMainContext — two thread hand-offs and a main-loop "
        "iteration per call, where sd-bus writes and reads the socket in the calling thread. "
        "Of libvelmor's %s instructions, GDBus's worker thread runs %s, and the call "
        "function (packing, the GDBus call, unpacking) costs %s inclusive in the calling "
        "thread; the code in libvelmor.so "
        "itself runs %s instructions per call. With sd-bus on both ends the round trip is "
        "%.0f µs: the GDBus service side costs as much again." %
        (agg(clients, gu, "sdbus_client_us"), agg(clients, gu, "velmor_us"),
         agg(clients, gu, "velmor_us") / agg(clients, gu, "sdbus_client_us"), num(s_total),
         num(v_total), v_total / s_total, num(v_total), num(worker), num(v_inc),
         num(ours_per_call("clients.velmor_get_user", CALLS)),
         agg(clients, gu, "sdbus_both_ends_us") if "sdbus_both_ends_us" in clients[gu]["median"]
         else float("nan")))
    out()

# avoidable cost --------------------------------------------------------------------------
iod_v = "payload.service.iod.velmor"
out("## Avoidable cost in our code that the measurements show")
out()
if r_v > r_p * 1.01:
    out("- **An empty body for methods without in arguments** (`binding/proxy_calls.cpp`, "
        "`pack_in`): `velmor__call_reboot_sync` passes `g_variant_new(\"()\")` where the "
        "hand-written call passes NULL, and GDBus then builds and checks an empty body: "
        "%s client instructions per call against %s (%s) for the same Reboot. Passing "
        "NULL when the method has no in arguments costs nothing on the wire: the service "
        "receives an empty tuple either way." % (num(r_v), num(r_p), pct(r_v, r_p)))
if a_sk - a_raw > 1.5:
    out("- **Allocations per dispatched call** (`binding/skeleton.cpp`, "
        "`_velmor__skeleton_handle_method_call`): %.2f more than the raw handler's: the "
        "GValue array (`g_new0`) and the copy of the string argument that "
        "`g_dbus_gvariant_to_gvalue` makes. The array fits on the stack (at most 3 + 6 "
        "GValues), and a string argument can point into the message "
        "(`g_value_set_static_string`), which the invocation held in the array keeps alive "
        "for the whole emission: no allocation of our own for GetUser." % (a_sk - a_raw))
if have(iod_v, PAYLOAD_CALLS):
    dup = per_call(cg_inclusive, iod_v, PAYLOAD_CALLS, ":g_dbus_gvariant_to_gvalue ")
    unset = per_call(cg_inclusive, iod_v, PAYLOAD_CALLS, ":g_value_unset ")
    tot = per_call(cg_total, iod_v, PAYLOAD_CALLS)
    out("- **Copying string-array arguments** (`binding/skeleton.cpp`, "
        "`_velmor__skeleton_handle_method_call` through `value_from_variant` in "
        "`binding/interface_records.hpp`): an `as` argument becomes a GStrv GValue through "
        "`g_dbus_gvariant_to_gvalue`, which copies every string (`g_variant_dup_strv`), and "
        "`g_value_unset` frees them again: at 100,000 entries %s + %s instructions per call, "
        "%.1f%% of the service's %s. The handler receives `const gchar *const *` that it may "
        "not keep beyond the emission, so an array of pointers into the message (a static "
        "boxed GStrv, freed after the emission) gives it the same contract without the "
        "copies." % (num(dup), num(unset), (dup + unset) / tot * 100, num(tot)))
out()

# goals ------------------------------------------------------------------------------------
summary = ["## Goals", "", table(["Goal", "Measured", ""], goals)]
md[goals_at:goals_at] = summary

out("## Commands")
out()
out("Run from the build directory (`OUT` is where report.sh keeps the raw outputs):")
out()
out("```")
for line in open(path("commands.txt")):
    out(clean(line.rstrip()))
out("```")

with open(os.path.join(BENCH, "REPORT.md"), "w") as f:
    f.write("\n".join(md).rstrip() + "\n")

# --- plots ----------------------------------------------------------------------------------
gp = """
set terminal pngcairo size 900,600 font ",11"
set grid
set key top left
set output "{bench}/latency-payload.png"
set title "Time per call against payload size (median)"
set logscale xy
set xlabel "entries in the string array"
set ylabel "ms per call"
set xrange [5:200000]
plot for [i=0:3] "{raw}/payload.dat" index i using 1:2 with linespoints lw 2 pt 7 \\
       title word("GetUser GetGroupListFull Iod Digest", i+1)." velmor", \\
     for [i=0:3] "{raw}/payload.dat" index i using 1:3 with linespoints dt 2 lw 1 pt 6 \\
       title word("GetUser GetGroupListFull Iod Digest", i+1)." raw GDBus"
unset logscale
set output "{bench}/throughput-inflight.png"
set title "GetUser calls per second against calls in flight (one proxy; median, min-max)"
set logscale x 2
set xlabel "calls in flight"
set ylabel "calls per second"
set xrange [0.7:800]
set yrange [0:*]
plot "{raw}/inflight.dat" using 1:2:4:5 with yerrorlines lw 2 pt 7 title "velmor", \\
     "{raw}/inflight.dat" using 1:3:6:7 with yerrorlines lw 2 pt 6 dt 2 title "raw GDBus"
""".format(bench=BENCH, raw=RAW)
subprocess.run(["gnuplot"], input=gp, text=True, check=True)
