#!/usr/bin/env python3
"""compare.py RUNS_TSV: the tables of `bench/run.sh --compare-with`. RUNS_TSV holds one line per
timed run, tab-separated, in the order they ran: scenario, the command's place in its scenario's
list, command, round, wall seconds, user seconds, system seconds, peak RSS KiB. In each list the
first command is the program built from the older checkout ("before"), the second the one built
from this checkout ("after"); any further ones are other tools doing the same work. Prints two
markdown tables: every command's median, minimum–maximum, median user+sys and peak RSS; then, per
scenario, after / before and each build against each other tool, both as the ratio of the
medians and as the median (minimum–maximum) of the ratios of the runs of one round, which ran
one after the other under much the same load."""
import statistics
import sys


def read_runs(path):
    """scenario -> [(command, {round: (wall, cpu, rss)})] in the order of the scenario's list."""
    places = {}
    for line in open(path):
        scenario, place, command, rnd, wall, user, system, rss = line.rstrip("\n").split("\t")
        entry = places.setdefault(scenario, {}).setdefault(int(place), (command, {}))
        entry[1][int(rnd)] = (float(wall), float(user) + float(system), int(rss))
    return {scenario: [byPlace[p] for p in sorted(byPlace)] for scenario, byPlace in places.items()}


def main():
    runs = read_runs(sys.argv[1])

    print("| scenario | command | runs | median s | min–max s | user+sys s | peak RSS MiB |")
    print("|---|---|---|---|---|---|---|")
    for scenario, commands in runs.items():
        for command, rounds in commands:
            walls = [r[0] for r in rounds.values()]
            print(
                "| {} | {} | {} | {:.3f} | {:.3f}–{:.3f} | {:.3f} | {:.1f} |".format(
                    scenario,
                    command,
                    len(walls),
                    statistics.median(walls),
                    min(walls),
                    max(walls),
                    statistics.median(r[1] for r in rounds.values()),
                    max(r[2] for r in rounds.values()) / 1024.0,
                )
            )

    print()
    print("| scenario | ratio | of the medians | same round: median (min–max) |")
    print("|---|---|---|---|")
    for scenario, commands in runs.items():
        pairs = [(commands[1], commands[0])]
        pairs += [(ours, other) for other in commands[2:] for ours in commands[:2]]
        for (top, a), (bottom, b) in pairs:
            paired = [a[r][0] / b[r][0] for r in a if r in b]
            of_medians = statistics.median(x[0] for x in a.values()) / statistics.median(
                x[0] for x in b.values()
            )
            print(
                "| {} | {} / {} | {:.2f} | {:.2f} ({:.2f}–{:.2f}) |".format(
                    scenario,
                    top,
                    bottom,
                    of_medians,
                    statistics.median(paired),
                    min(paired),
                    max(paired),
                )
            )


main()
