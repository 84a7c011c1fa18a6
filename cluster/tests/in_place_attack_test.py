"""The attacks on a file sorted into itself that linesort is put through
(tests/in_place_attack_test.py), made on linesort-cluster, so that the two
cannot drift apart:

    in_place_attack_test.py --binary build/default/linesort \
        --program cluster/linesort-cluster --task build/default/linesort-task
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "tests"))

import binary_test_case  # noqa: E402
import in_place_attack_test as table  # noqa: E402

PYTHON = "/usr/bin/python3"
# What the cluster does not withstand yet, by case, with what it waits for.
WAITING = {
    table.WINDOWS_REWRITE_CASE: "the Windows build",
}


class ClusterAttackTest(table.AttackTest):
    directory_prefix = "linesort-cluster-attack-"

    def setUp(self):
        self.command = [PYTHON, PROGRAM, "--workers", "2", "--linesort", BINARY]
        super().setUp()

    def attack(self, case):
        if case.name in WAITING:
            self.skipTest("waits for: " + WAITING[case.name])
        table.WAITING.clear()
        super().attack(case)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--task", required=True)
    options, rest = parser.parse_known_args()
    os.environ["LINESORT_CLUSTER_TASK"] = os.path.abspath(options.task)
    global PROGRAM
    PROGRAM = os.path.abspath(options.program)
    sys.argv[1:] = rest
    binary_test_case.main(sys.modules[__name__])


BINARY = PROGRAM = ""

if __name__ == "__main__":
    main()
