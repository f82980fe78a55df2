#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes a controller image whose structure types nest: LEVELS types, each with WIDTH members of the
next (the last one's members are BOOL), and one tag of the first. WIDTH 2 doubles the paths through
the types at every level; WIDTH 1 is a plain chain.

    bench/nested_types_image.py LEVELS WIDTH > nested.json
"""
import json
import sys

levels, width = int(sys.argv[1]), int(sys.argv[2])
types = {}
for i in range(levels):
    member_type = f"L{i + 1}" if i + 1 < levels else "BOOL"
    types[f"L{i}"] = {"members": [{"name": f"M{m}", "type": member_type} for m in range(width)]}
json.dump({"identity": {"name": "Nested"}, "data_types": types,
           "controller_tags": [{"name": "Top", "type": "L0"}]}, sys.stdout, indent=1)
