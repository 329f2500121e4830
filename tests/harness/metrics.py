# SPDX-License-Identifier: Apache-2.0
"""The metrics textfile that dbupdate.service's run-metrics step writes
(dbupdate.prom), read back by the checks of the installed package."""

import contextlib

FILE = "/var/lib/prometheus/node-exporter/dbupdate.prom"
NAMES = {
    "last_run": "dbupdate_last_run_timestamp_seconds",
    "exit_status": "dbupdate_last_run_exit_status",
    "success": "dbupdate_last_run_success",
    "last_success": "dbupdate_last_success_timestamp_seconds",
    "duration": "dbupdate_last_run_duration_seconds",
}


def read(path: str = FILE):
    """The text of the metrics file at `path`, or None without one."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def parse(text: str) -> dict:
    """name -> {"type": ..., "value": float, "samples": [(sample, value)]}
    of a textfile-collector file."""
    metrics = {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(maxsplit=3)
            metrics.setdefault(name, {})["type"] = kind.strip()
        elif line and not line.startswith("#"):
            sample, _, value = line.rpartition(" ")
            name = sample.split("{", 1)[0]
            entry = metrics.setdefault(name, {})
            entry.setdefault("samples", []).append((sample, value))
            with contextlib.suppress(ValueError):
                entry["value"] = float(value)
    return metrics


def value(metrics: dict, role: str):
    """The value of the metric NAMES[role], or None."""
    return metrics.get(NAMES[role], {}).get("value")


def result_label(metrics: dict):
    """The unit's result, as the success metric's label carries it."""
    for sample, _ in metrics.get(NAMES["success"], {}).get("samples", []):
        if 'result="' in sample:
            return sample.split('result="', 1)[1].split('"', 1)[0]
    return None
