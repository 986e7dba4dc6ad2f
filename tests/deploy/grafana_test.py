"""The Grafana dashboards in deploy/grafana: each reads as a dashboard (unique panel ids and
query ids, every query on the data source and node variables it defines), shows what operators
look for, and asks only for metrics the daemon serves. The served names come from the metrics
module itself (the program given as the first argument prints its exposition text); the noise
families are served only in kernel mode and are allowed as such."""

import glob
import json
import os
import re
import subprocess
import sys
import unittest

SRC = os.environ.get("TARVI_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
FAMILIES = sys.argv.pop(1) if len(sys.argv) > 1 else ""
# Served only while kernel events are on: counted by the kernel per isolated CPU.
KERNEL_MODE = {"tarvicd_cpuiso_cpu_switches_total", "tarvicd_cpuiso_cpu_seconds_total",
               "tarvicd_cpuiso_cpu_interrupts_total"}
METRIC = re.compile(r"\b(tarvicd_[a-z0-9_]+)")
# The panel of SHARE, as `tarvictl isolation status` works it out.
SHARE_PANEL = "Holder's share of each isolated CPU, over wall time"
SECONDS = re.compile(r"\btarvicd_cpuiso_cpu_seconds_total\{([^}]*)\}")
# What an operator looks for, by panel title: the metric the panel must show.
TOPICS = {
    "Isolated CPUs per node": "tarvicd_isolated_cpus",
    SHARE_PANEL: "tarvicd_cpuiso_cpu_seconds_total",
    "Intrusions per second by kind": "tarvicd_cpuiso_cpu_switches_total",
    "Escapes corrected": "tarvicd_cpuiso_event_corrections_total",
    "IRQs steered and unmovable": "tarvicd_cpuiso_irqs_unmovable",
}


def served():
    """{family: type} from the # TYPE lines the metrics module prints."""
    out = subprocess.run([FAMILIES], capture_output=True, text=True, check=True).stdout
    return dict(re.findall(r"^# TYPE (\S+) (\S+)$", out, re.M))


def known(name, families):
    if name in families or name in KERNEL_MODE:
        return True
    base, _, suffix = name.rpartition("_")
    return suffix in ("bucket", "sum", "count") and families.get(base) == "histogram"


class GrafanaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(FAMILIES, os.X_OK):
            raise unittest.SkipTest("metrics_families not built")
        cls.families = served()
        cls.dashboards = {}
        for path in sorted(glob.glob(os.path.join(SRC, "deploy/grafana/*.json"))):
            with open(path) as f:
                cls.dashboards[os.path.basename(path)] = json.load(f)

    def test_the_module_serves_the_families_without_kernel_mode(self):
        # A check against an empty or broken listing would pass anything.
        self.assertIn("tarvicd_isolated_cpus", self.families)
        self.assertTrue(self.dashboards)

    def test_dashboards_are_well_formed(self):
        for name, d in self.dashboards.items():
            with self.subTest(dashboard=name):
                self.assertTrue(d.get("uid") and d.get("title"))
                variables = {v["name"] for v in d["templating"]["list"]}
                self.assertLessEqual({"datasource", "node"}, variables)
                ids = [p["id"] for p in d["panels"]]
                self.assertEqual(len(ids), len(set(ids)), ids)
                for p in d["panels"]:
                    self.assertEqual(p["datasource"]["uid"], "${datasource}", p["title"])
                    self.assertLessEqual({"h", "w", "x", "y"}, set(p["gridPos"]), p["title"])
                    refs = [t["refId"] for t in p["targets"]]
                    self.assertEqual(len(refs), len(set(refs)), p["title"])
                    for t in p["targets"]:
                        # Every query follows the node chosen at the top.
                        self.assertIn('node=~"$node"', t["expr"], p["title"])

    def test_nodes_are_keyed_by_the_node_label(self):
        # instance is the pod's address on Kubernetes, a new one at every rollout; the scrape
        # sets node to the node's name (deploy/kubernetes/monitoring, docs/operating.md).
        for name, d in self.dashboards.items():
            with self.subTest(dashboard=name):
                (var,) = [v for v in d["templating"]["list"] if v["name"] == "node"]
                self.assertEqual(var["query"]["query"], "label_values(tarvicd_isolated_cpus, node)")
                self.assertEqual(var["definition"], var["query"]["query"])
                for p in d["panels"]:
                    for t in p["targets"]:
                        self.assertNotIn("instance", t["expr"] + t["legendFormat"], p["title"])
                        for by in re.findall(r"\bby \(([^)]*)\)", t["expr"]):
                            self.assertIn("node", [w.strip() for w in by.split(",")], p["title"])
                        self.assertIn("{{node}}", t["legendFormat"], p["title"])

    def test_every_query_asks_for_served_metrics(self):
        for name, d in self.dashboards.items():
            for p in d["panels"]:
                for t in p["targets"]:
                    for metric in METRIC.findall(t["expr"]):
                        with self.subTest(dashboard=name, panel=p["title"], metric=metric):
                            self.assertTrue(known(metric, self.families),
                                            "%s is not served; served: %s" %
                                            (metric, sorted(self.families)))

    def test_operators_find_each_topic(self):
        panels = {p["title"]: p for d in self.dashboards.values() for p in d["panels"]}
        for title, metric in TOPICS.items():
            with self.subTest(topic=title):
                self.assertIn(title, panels)
                exprs = " ".join(t["expr"] for t in panels[title]["targets"])
                self.assertIn(metric, exprs)

    def test_the_share_panel_divides_by_wall_time(self):
        # SHARE is the holder's container time over the time passed, idle included, at most 1.
        # The rate of a seconds counter is already per second of wall time: dividing it by the
        # seconds of every kind would leave idle out and read 100 % for a sleeping holder.
        panels = {p["title"]: p for d in self.dashboards.values() for p in d["panels"]}
        p = panels[SHARE_PANEL]
        (t,) = p["targets"]
        expr = t["expr"]
        selectors = SECONDS.findall(expr)
        self.assertEqual(len(selectors), 1, expr)
        self.assertIn('kind="container"', selectors[0])
        self.assertNotIn("/", expr)
        self.assertRegex(expr, r"^clamp_max\(sum by \(node, cpu\) \(rate\(.*\)\), 1\)$")
        self.assertEqual(p["fieldConfig"]["defaults"]["unit"], "percentunit")
        for words in ("SHARE", "wall time", "idle included"):
            self.assertIn(words, p["description"])


if __name__ == "__main__":
    unittest.main()
