"""Every benchmark in one run, and the module side by side with the tools users pick today.

`make bench` builds the module, the C++ benchmarks and the benchmark environment (.venv-bench,
RDKit and spyrmsd) first, then runs this with the module's interpreter:
    .venv/bin/python benchmarks/run_all.py --bench-python .venv-bench/bin/python --cpp-dir build/bench
It runs the C++ benchmarks, every Python benchmark script (a JSON line it prints is a table row),
and the two comparisons (conformer generation against RDKit's ETKDGv3; symmetry-aware RMSD against
RDKit's GetBestRMS and spyrmsd), all pinned to one core, prints one table and writes it with the details to benchmarks/RESULTS.md.
"""
import argparse
import datetime
import json
import os
import pathlib
import platform
import subprocess
import sys
import tempfile

import numpy as np

import pluvo_base

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import comparison  # noqa: E402

EXAMPLE_SDF = ROOT / "examples" / "data" / "macrolactone14.sdf"
FIXTURES = ROOT / "tests" / "data"
CONFORMER_SDFS = [EXAMPLE_SDF] + [FIXTURES / f"{name}.sdf" for name in (
    "cyclododecane", "ethyl_lactone14", "benzo_macrocycle14", "fused_10_10")]
# (SDF, conformers): the example's conformers come from this run, the others are fixtures.
RMSD_SETS = [(EXAMPLE_SDF, None)] + [(FIXTURES / f"{name}.sdf", FIXTURES / f"{name}.xyz") for name in (
    "cyclooctyl_ethyl_phenyl", "benzo_macrocycle14", "ethyl_lactone14")]
RMSD_CONFORMERS = 20
CONFORMER_SLICES = 5  # turns each tool takes per file
TARGET_CONFORMERS = 100.0  # times RDKit's valid conformers per CPU second
TARGET_RMSD = 5.0  # times RDKit's symmetric RMSD pairs per CPU second
TARGET_RMSD_EQUAL = 1e-6
NEAR = 0.01  # angstrom
TO_MICROSECONDS = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
# Everything else in a Google Benchmark record is a counter of the benchmark's own.
GOOGLE_BENCHMARK_FIELDS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
    "aggregate_name", "aggregate_unit", "label", "error_occurred", "error_message"}
ONE_THREAD = {name: "1" for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}


def run(command, timeout=1800):
    done = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          timeout=timeout, cwd=ROOT, env={**os.environ, **ONE_THREAD})
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, command))} failed:\n{done.stdout}\n{done.stderr}")
    return done.stdout


def json_records(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def counter_text(key, value):
    if key.startswith("per_"):  # an inverted rate: seconds per item
        return f"{value * 1e6:.3f} us"
    return f"{value:,.0f}" if abs(value) >= 100 else f"{value:.4g}"


# The host's other guests slow a pinned core by up to half for minutes at a time, so every
# C++ benchmark runs in short repetitions: the median shows the typical run, the best
# repetition what one core does when nothing else shares it.
CPP_REPETITIONS = 15
CPP_MIN_TIME = 0.2  # seconds per repetition
# Rate targets of the C++ benchmarks: (benchmark, counter) -> at least this many per second.
CPP_TARGETS = {("BM_TLCMain_random_pool", "solves/s"): 80000.0}


def repetition_figure(bench):
    micro = bench["cpu_time"] * TO_MICROSECONDS[bench["time_unit"]]
    figure = f"{micro:,.2f} us CPU per iteration"
    for key, value in bench.items():
        if key not in GOOGLE_BENCHMARK_FIELDS and isinstance(value, (int, float)):
            figure += f", {key} {counter_text(key, value)}"
    return figure


def cpp_benchmarks(cpp_dir):
    """Rows of every Google Benchmark executable: name, median and best repetition, target."""
    rows = []
    for exe in sorted(pathlib.Path(cpp_dir).glob("**/bench_*")):
        if not (exe.is_file() and os.access(exe, os.X_OK)):
            continue
        report = json.loads(run([exe, "--benchmark_format=json", f"--benchmark_repetitions={CPP_REPETITIONS}",
                                 f"--benchmark_min_time={CPP_MIN_TIME}"]))
        repetitions = {}
        for bench in report["benchmarks"]:
            if bench.get("run_type", "iteration") == "iteration":
                repetitions.setdefault(bench["run_name"], []).append(bench)
        for name, runs in repetitions.items():
            runs.sort(key=lambda bench: bench["cpu_time"])
            median, best = runs[(len(runs) - 1) // 2], runs[0]
            figure = (f"median of {len(runs)}: {repetition_figure(median)}; "
                      f"best: {repetition_figure(best)}")
            target = ""
            for (bench_name, counter), least in CPP_TARGETS.items():
                if bench_name == name:
                    target = (f"{counter} >= {least:,.0f}: best {mark(best[counter] >= least)},"
                              f" median {mark(median[counter] >= least)}")
            rows.append((f"C++ {exe.name}", name, figure, target))
    return rows


# A JSON line with these keys that a Python benchmark prints is a row of the summary table.
ROW_KEYS = ("benchmark", "case", "figure", "compared", "ratio", "target")


def python_benchmarks():
    """Output of every Python benchmark script of the module (the RDKit ones run below), and the
    table rows that a script prints as JSON lines (keys benchmark, case, figure, compared, ratio,
    target)."""
    outputs, rows = [], []
    for script in sorted(HERE.glob("bench_*.py")):
        if "rdkit" not in script.name:
            text = run([sys.executable, script])
            rows += [tuple(row[key] for key in ROW_KEYS) for row in json_records(text) if row.keys() >= set(ROW_KEYS)]
            lines = [line for line in text.splitlines() if not line.startswith("{")]
            outputs.append((script.name, "\n".join(lines)))
    return outputs, rows


# Record fields that add up over slices; the others describe the case and are kept from the first.
SUMMED = {"tries", "valid", "cpu_s", "clash_rejected", "conformers", "generated"}


def add_up(total, part):
    for key, value in part.items():
        if key not in total:
            total[key] = value
        elif key == "statuses":
            for status, count in value.items():
                total[key][status] = total[key].get(status, 0) + count
        elif key in SUMMED:
            total[key] += value


def conformers(bench_python, tmp, seconds):
    """Both tools on every file, taking turns in short slices: a change of the shared machine's
    speed during the run then falls on both alike instead of on one side of the ratio."""
    radii = tmp / "radii.json"
    radii.write_text(json.dumps(pluvo_base.get_vdw_radii()))
    ours = {sdf: {} for sdf in CONFORMER_SDFS}
    theirs = {sdf: {} for sdf in CONFORMER_SDFS}
    for turn in range(CONFORMER_SLICES):
        for sdf in CONFORMER_SDFS:
            record, = json_records(run([bench_python, HERE / "bench_rdkit_conformers.py", "--radii", radii,
                                        "--seconds", seconds / CONFORMER_SLICES,
                                        "--seed", 1 + turn * 100_000_007, sdf]))
            add_up(theirs[sdf], record)
            add_up(ours[sdf], comparison.conformer_rate(sdf, seconds / CONFORMER_SLICES, seed=2024 + turn))
    results = []
    for sdf in CONFORMER_SDFS:
        mine = ours[sdf]
        if sdf == EXAMPLE_SDF:
            symbols = [line.split()[3] for line in sdf.read_text().splitlines()[4:4 + mine["atoms"]]]
            comparison.write_xyz(tmp / f"{sdf.stem}.xyz", symbols, mine["conformers"], RMSD_CONFORMERS)
        del mine["conformers"]
        results.append((sdf, mine, theirs[sdf]))
    return results


def rmsd(bench_python, tmp, seconds):
    results = []
    for sdf, xyz in RMSD_SETS:
        xyz = xyz or tmp / f"{sdf.stem}.xyz"
        tools = json_records(run([bench_python, HERE / "bench_rdkit_rmsd.py", sdf, xyz,
                                  "--seconds", seconds]))
        pairs = max((tool["values"] for tool in tools), key=len)
        pairs = [(i, j) for i, j, _ in pairs]
        ours = comparison.rmsd_pairs(sdf, xyz, pairs)
        for tool in tools:
            if tool["automorphisms"] != ours["automorphisms"]:
                raise RuntimeError(f"{sdf.name}: {tool['tool']} found {tool['automorphisms']}"
                                   f" automorphisms, the module {ours['automorphisms']}")
            theirs = np.array([value for _, _, value in tool["values"]])
            mine = np.array(ours["values"][:len(theirs)])
            tool["max_diff"] = float(np.max(np.abs(theirs - mine)))
            # Near zero, an RMSD from a closed-form sum of squares keeps only the square root of
            # the rounding error: the differences are also given for pairs apart by NEAR or more.
            apart = mine >= NEAR
            tool["max_diff_apart"] = float(np.max(np.abs(theirs - mine)[apart], initial=0.0))
        results.append((sdf, ours, tools))
    return results


def mark(ok):
    return "met" if ok else "NOT met"


def table(conformer_results, rmsd_results, cpp_rows, script_rows):
    rows = [("benchmark", "case", "pluvo_base", "compared with", "ratio", "target")]
    for sdf, ours, theirs in conformer_results:
        rate = ours["valid"] / ours["cpu_s"]
        their_rate = theirs["valid"] / theirs["cpu_s"]
        ratio = rate / their_rate if their_rate else float("inf")
        rows.append((
            "valid conformers per CPU s", f"{sdf.stem} ({ours['atoms']} atoms)",
            f"{rate:,.0f} ({ours['valid'] / ours['tries']:.1%} of tries valid,"
            f" {ours['cpu_s'] / ours['tries'] * 1e6:.1f} us per try)",
            f"RDKit ETKDGv3 {their_rate:,.1f}", f"{ratio:,.0f}x",
            f">= {TARGET_CONFORMERS:.0f}x {mark(ratio >= TARGET_CONFORMERS)}"))
    for sdf, ours, tools in rmsd_results:
        rate = 1.0 / ours["seconds_per_pair"]
        per_automorphism = ours["seconds_per_pair"] / ours["automorphisms"] * 1e6
        for tool in tools:
            their_rate = tool["pairs"] / tool["cpu_s"]
            ratio = rate / their_rate
            equal = mark(tool["max_diff"] <= TARGET_RMSD_EQUAL)
            equal_apart = mark(tool["max_diff_apart"] <= TARGET_RMSD_EQUAL)
            target = f"values equal to {TARGET_RMSD_EQUAL:g}: {equal} ({equal_apart} at RMSD >= {NEAR})"
            if tool["tool"].startswith("RDKit"):
                target = f">= {TARGET_RMSD:.0f}x {mark(ratio >= TARGET_RMSD)}; " + target
            rows.append((
                "symmetric RMSD pairs per CPU s",
                f"{sdf.stem} ({ours['atoms']} atoms, {ours['automorphisms']:,} automorphisms)",
                f"{rate:,.0f} ({per_automorphism:.3f} us per automorphism)",
                f"{tool['tool'].split(' (')[0]} {their_rate:,.1f} ({tool['pairs']} pairs;"
                f" max abs diff {tool['max_diff']:.1e}, {tool['max_diff_apart']:.1e} at RMSD >= {NEAR})",
                f"{ratio:,.0f}x", target))
    for benchmark, case, figure, target in cpp_rows:
        rows.append((benchmark, case, figure, "", "", target))
    rows += script_rows
    lines = ["| " + " | ".join(rows[0]) + " |", "|" + "---|" * len(rows[0])]
    lines += ["| " + " | ".join(row) + " |" for row in rows[1:]]
    return "\n".join(lines)


def machine():
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                  if line.startswith("model name")), platform.processor())
    return (f"{model}, {os.cpu_count()} logical CPUs (benchmarks pinned to one), "
            f"{platform.system()} {platform.release()}, Python {platform.python_version()}")


def details(conformer_results, rmsd_results):
    lines = ["| molecule | atoms | flexible rings | rigid rings | free DOFs | tries | status 0 | 1 | 2 | 3 | 4"
             " | module conformers failing the shared overlap rule | RDKit generated | RDKit valid |",
             "|" + "---|" * 14]
    for sdf, ours, theirs in conformer_results:
        shares = [ours["statuses"].get(status, 0) / ours["tries"] for status in range(5)]
        lines.append(f"| {sdf.stem} | {ours['atoms']} | {ours['flexible_rings']} | {ours['rigid_rings']}"
                     f" | {ours['dofs']} | {ours['tries']:,} | "
                     + " | ".join(f"{share:.1%}" for share in shares)
                     + f" | {ours['clash_rejected']} | {theirs['generated']} | {theirs['valid']} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench-python", default=ROOT / ".venv-bench" / "bin" / "python")
    parser.add_argument("--cpp-dir", default=ROOT / "build" / "bench")
    parser.add_argument("--seconds", type=float, default=5.0, help="CPU budget per tool and case")
    parser.add_argument("--output", default=HERE / "RESULTS.md")
    args = parser.parse_args()
    # One core for everything, the child processes included.
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    os.environ.update(ONE_THREAD)

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        cpp_rows = cpp_benchmarks(args.cpp_dir)
        scripts, script_rows = python_benchmarks()
        conformer_results = conformers(args.bench_python, tmp, args.seconds)
        rmsd_results = rmsd(args.bench_python, tmp, args.seconds)

    summary = table(conformer_results, rmsd_results, cpp_rows, script_rows)
    print(summary)
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    text = [
        "# Benchmark results", "",
        f"Written by `make bench` on {when}.  ",
        f"Machine: {machine()}.", "",
        "Conformers: the example's sampling loop (random DOF values in (-pi, pi], random closures,"
        " `apply_ps`, `get_xyz` of status 0) against RDKit's ETKDGv3 (macrocycle torsions on, one"
        " thread) on the same SDF files. Valid means clash-free by the module's rule (van der Waals"
        " radii times 0.5, pairs more than two bonds apart); CPU time of the generation only."
        " RMSD: `MolProxy.rmsd` against RDKit's `GetBestRMS` (matches computed once) and spyrmsd"
        " (isomorphisms computed once) on the same conformer pairs, every bond alike, proper"
        " rotations only.", "",
        summary, "", "## Conformer generation in detail", "",
        details(conformer_results, rmsd_results), "",
    ]
    for name, output in scripts:
        text += [f"## {name}", "", "```", output.rstrip(), "```", ""]
    pathlib.Path(args.output).write_text("\n".join(text))
    print(f"\nwritten to {args.output}")


if __name__ == "__main__":
    main()
