#!/usr/bin/env python3
"""Compares two host binaries on the relay bench, run in turns in one sitting.

Usage: relay_alternate.py BINARY_A BINARY_B [N] [--pairs P] [--profile text|mixed|both]
                          [--cpus calm|H1,H2,A,R]

Each pair relays the same burst through A and through B (relay_throughput.py's agent, placement
and figures; N text updates, N/4 mixed, as there), A first in odd pairs and B first in even ones,
so that a machine growing busier or calmer through the sitting weighs on both alike. Per profile
it prints each run's host CPU per update and updates/s, then the median of each binary and the
median of the pairs' differences (B - A): a difference smaller than the spread of the runs is
noise. --pairs defaults to 7; --cpus calm is what the comparison is meant for (see
relay_throughput.py), and the CPUs' pace is printed after every pair.
"""

import statistics
import sys
import tempfile

import relay_throughput as relay


def take_option(args, name, default):
    if name not in args:
        return default
    at = args.index(name)
    value = args[at + 1]
    del args[at:at + 2]
    return value


def run(binary, count, profile, placement):
    """(host CPU in us per update, updates/s) of one burst."""
    with tempfile.TemporaryDirectory(prefix="relay-alternate-") as workspace:
        updates, elapsed, cpu, _ = relay.run_host(binary, count, workspace, profile, placement=placement)
    if updates != count:
        raise SystemExit(f"{binary} relayed {updates} of {count} updates")
    return cpu / updates * 1e6, updates / elapsed


def main():
    args = sys.argv[1:]
    pairs = int(take_option(args, "--pairs", "7"))
    profile = take_option(args, "--profile", "both")
    cpus = take_option(args, "--cpus", None)
    if len(args) not in (2, 3) or profile not in ("text", "mixed", "both") or pairs < 1:
        raise SystemExit(__doc__)
    binaries = {"A": args[0], "B": args[1]}
    count = int(args[2]) if len(args) == 3 else 200000
    placement = relay.Placement(cpus) if cpus is not None else None
    profiles = {"text": count, "mixed": max(count // 4, 1)}
    if profile != "both":
        profiles = {profile: profiles[profile]}
    print(f"A = {binaries['A']}\nB = {binaries['B']}")
    results = {(name, label): [] for name in profiles for label in binaries}
    for pair in range(pairs):
        order = ("A", "B") if pair % 2 == 0 else ("B", "A")
        for name, updates in profiles.items():
            for label in order:
                us, rate = run(binaries[label], updates, name, placement)
                results[(name, label)].append(us)
                print(f"pair {pair + 1} [{name}] {label}: {us:.2f} us/update host CPU, {rate:,.0f} updates/s")
        if placement is not None:
            placement.report_pace(f"pair {pair + 1}")
    for name in profiles:
        a, b = results[(name, "A")], results[(name, "B")]
        differences = [y - x for x, y in zip(a, b)]
        print(f"[{name}] host CPU per update, median (min-max): "
              f"A {statistics.median(a):.2f} ({min(a):.2f}-{max(a):.2f}) us, "
              f"B {statistics.median(b):.2f} ({min(b):.2f}-{max(b):.2f}) us; "
              f"B - A per pair, median {statistics.median(differences):+.2f} us "
              f"({min(differences):+.2f} to {max(differences):+.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
