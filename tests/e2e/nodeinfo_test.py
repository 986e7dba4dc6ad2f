"""End to end: the node description served by tarvicd and printed by tarvictl, on this machine
and on fixture hosts (captured lscpu/numactl output, fixture /proc/cpuinfo and huge pages)."""

import json
import os
import re
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ctl_support as cs  # noqa: E402

NO_HP = '"hugepages":[{"count":0,"free":0,"type":"2M"},{"count":0,"free":0,"type":"1G"}]'


def lscpu_field(text, label):
    for line in text.splitlines():
        if line.startswith(label + ":"):
            return line.split(":", 1)[1].strip()
    return ""


class RealHostTest(unittest.TestCase):
    def setUp(self):
        cs.require_sandbox()
        self.daemon = cs.Daemon()
        self.addCleanup(self.daemon.stop)

    def test_document_agrees_with_lscpu_and_numactl(self):
        r = cs.ctl("nodeinfo")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith("}\n"), r.stdout)
        self.assertEqual(r.stdout.count("\n"), 1, "one line of JSON")
        self.assertNotIn(" ", r.stdout.strip(), "compact JSON")
        doc = json.loads(r.stdout)
        info = doc["nodeinfo"]["cpuinfo"]

        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        self.assertEqual(info["totalprocessors"], lscpu_field(lscpu, "CPU(s)"))
        self.assertEqual(info["sockets"], lscpu_field(lscpu, "Socket(s)"))
        self.assertEqual(info["cps"], lscpu_field(lscpu, "Core(s) per socket"))
        self.assertEqual(info["tpc"], lscpu_field(lscpu, "Thread(s) per core"))
        self.assertEqual(info["numanodes"], lscpu_field(lscpu, "NUMA node(s)"))
        with open("/proc/cpuinfo") as f:
            self.assertEqual(info["cat"], "skylake" in f.read().lower())

        hw = subprocess.run(["numactl", "--hardware"], capture_output=True, text=True).stdout
        count = int(info["numanodes"])
        self.assertEqual(len(doc["nodeinfo"]["numa"]), count)
        tpc = int(info["tpc"])
        for i, node in enumerate(doc["nodeinfo"]["numa"]):
            self.assertEqual(node["name"], str(i))
            m = re.search(r"^node %d cpus:(.*)$" % i, hw, re.M)
            want_cpus = sorted(int(c) for c in m.group(1).split()) if m else []
            groups = node["cpus"]
            self.assertEqual(sorted(c for g in groups for c in g), want_cpus)
            for g in groups:
                self.assertEqual(g, sorted(g))
                self.assertEqual(len(g), tpc, "one group per physical core")
            total = re.search(r"^node %d size: (\d+) MB$" % i, hw, re.M)
            self.assertEqual(node["memory"]["total"], total.group(1) + "M")
            self.assertRegex(node["memory"]["free"], r"^\d+M$")
            for hp, (size, typ) in zip(node["hugepages"], (("2048", "2M"), ("1048576", "1G"))):
                self.assertEqual(hp["type"], typ)
                d = "/sys/devices/system/node/node%d/hugepages/hugepages-%skB" % (i, size)
                want = 0
                if os.path.exists(d + "/nr_hugepages"):
                    with open(d + "/nr_hugepages") as f:
                        want = int(f.read())
                self.assertEqual(hp["count"], want)
        # Keys in byte order at every level.
        self.assertEqual(r.stdout.strip(), json.dumps(doc, sort_keys=True, separators=(",", ":"),
                                                      ensure_ascii=False))


class FixtureHostTest(unittest.TestCase):
    def start(self, shape, **kw):
        cs.require_sandbox()
        host = cs.FixtureHost(shape, **kw)
        self.addCleanup(host.close)
        daemon = cs.Daemon("--plugin", "nodeinfo", env=host.env())
        self.addCleanup(daemon.stop)
        return daemon

    def nodeinfo(self):
        r = cs.ctl("nodeinfo")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_two_nodes_with_2m_hugepages(self):
        self.start("two_socket_smt", hugepages=[(0, True, 512, 500)])
        want = ('{"nodeinfo":{"cpuinfo":{"cat":true,"cps":"2","numanodes":"2","sockets":"2",'
                '"totalprocessors":"8","tpc":"2"},"numa":[{"cpus":[[0,4],[1,5]],"hugepages":'
                '[{"count":512,"free":500,"type":"2M"},{"count":0,"free":0,"type":"1G"}],'
                '"memory":{"free":"14012M","total":"15937M"},"name":"0"},'
                '{"cpus":[[2,6],[3,7]],' + NO_HP +
                ',"memory":{"free":"15520M","total":"16125M"},"name":"1"}]}}\n')
        first = self.nodeinfo()
        self.assertEqual(first, want)
        self.assertEqual(self.nodeinfo(), first, "an unchanged host gives the same bytes")
        # Overlapping calls each get the whole, same document.
        outs = []
        threads = [threading.Thread(target=lambda: outs.append(self.nodeinfo()))
                   for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(outs, [want] * 3)

    def test_without_lscpu(self):
        self.start("two_socket_smt", lscpu=False)
        self.assertEqual(self.nodeinfo(),
                         '{"nodeinfo":{"cpuinfo":{"cat":true,"cps":"","numanodes":"",'
                         '"sockets":"","totalprocessors":"","tpc":""},"numa":null}}\n')

    def test_without_numactl(self):
        self.start("single_node", numactl=False)
        self.assertEqual(self.nodeinfo(),
                         '{"nodeinfo":{"cpuinfo":{"cat":false,"cps":"2","numanodes":"1",'
                         '"sockets":"1","totalprocessors":"4","tpc":"2"},"numa":[{"cpus":[],' +
                         NO_HP + ',"memory":{"free":"M","total":"M"},"name":"0"}]}}\n')

    def test_sparse_nodes_and_offline_cpu(self):
        self.start("offline_sparse")
        self.assertEqual(self.nodeinfo(),
                         '{"nodeinfo":{"cpuinfo":{"cat":false,"cps":"4","numanodes":"2",'
                         '"sockets":"1","totalprocessors":"4","tpc":"1"},"numa":[{"cpus":'
                         '[[0],[1]],' + NO_HP + ',"memory":{"free":"3000M","total":"3950M"},'
                         '"name":"0"},{"cpus":[],' + NO_HP +
                         ',"memory":{"free":"M","total":"M"},"name":"1"}]}}\n')


if __name__ == "__main__":
    unittest.main(verbosity=2)
