#!/usr/bin/env python3
"""summarize.py TABLE SCENARIO HYPERFINE_JSON RSS_KIB...: appends one markdown row per command of
a hyperfine run to TABLE. The ratio compares each median with the first command's median (the
quorvane-fetch side), so 0.5 means quorvane-fetch took half as long as that command."""
import json
import sys


def main():
    table, scenario, export = sys.argv[1:4]
    peaks = [int(kib) for kib in sys.argv[4:]]
    results = json.load(open(export))["results"]
    first = results[0]["median"]
    with open(table, "a") as out:
        for result, peak in zip(results, peaks):
            ratio = first / result["median"]
            out.write(
                "| {} | {} | {:.3f} | {:.3f}–{:.3f} | {:.3f} | {:.1f} | {} |\n".format(
                    scenario,
                    result["command"],
                    result["median"],
                    result["min"],
                    result["max"],
                    result["user"] + result["system"],
                    peak / 1024.0,
                    "—" if result is results[0] else "{:.2f}".format(ratio),
                )
            )


main()
