#!/usr/bin/env python3
"""docs/web.md against what it describes: the sizes the site transfers, measured on the built
site, and the simulated device's figures, read from the sources that set them. Each figure is
stated once, in docs/web.md; this fails with the figure the page should state instead.

usage: check_doc_figures.py SITE_DIR [DOC]   (SITE_DIR: build/web/site)
"""
import gzip
import pathlib
import re
import sys

top = pathlib.Path(__file__).resolve().parents[2]
site = pathlib.Path(sys.argv[1])
doc = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else top / "docs" / "web.md"
text = " ".join(doc.read_text(encoding="utf-8").split())
failures = []


def kilobytes(paths):
    """What the files transfer compressed with gzip -9, in kB (1000 bytes), rounded."""
    total = sum(len(gzip.compress(path.read_bytes(), compresslevel=9, mtime=0)) for path in paths)
    return round(total / 1000)


def expect(what, stated, actual):
    if stated != actual:
        failures.append(f"{what}: docs/web.md says {stated}, it is {actual}")


files = [p for p in site.rglob("*") if p.is_file()]
sample = [p for p in files if p.parent.name == "sample"]
page = [p for p in files if p not in sample]
sizes = re.search(r"The site transfers (\d+) KB compressed \(gzip -9\), (\d+) KB of it the WebAssembly module; the "
                  r"sample package, fetched only when someone downloads it, is random data and adds (\d+) KB, (\d+) KB "
                  r"all told", text)
if not sizes:
    failures.append("docs/web.md no longer states the site's transfer sizes in the sentence this test reads")
else:
    site_kb, module_kb, sample_kb, total_kb = (int(n) for n in sizes.groups())
    expect("the site", site_kb, kilobytes(page))
    expect("the module", module_kb, kilobytes([site / "tolvane.wasm"]))
    expect("the sample package", sample_kb, kilobytes(sample))
    expect("all told", total_kb, kilobytes(files))


def source_number(path, pattern):
    found = re.search(pattern, (top / path).read_text(encoding="utf-8"))
    if not found:
        failures.append(f"{path} no longer matches {pattern}")
        return None
    return int(found.group(1))


def doc_number(pattern, what):
    found = re.search(pattern, text)
    if not found:
        failures.append(f"docs/web.md no longer states {what}")
        return None
    return found.group(1)


# The simulated device: the line rate, how replies are gathered, and its faults' figures.
baud = source_number("web/site/port-bridge.js", r"BAUD_RATE = (\d+)")
expect("the line rate", doc_number(r"\((\d+) bit/s\)", "the line rate"), str(baud))
batch = source_number("web/site/simulated-port.js", r"BATCH_MS = (\d+)")
expect("the gathering of replies", doc_number(r"gathered every (\d+) ms", "how replies are gathered"), str(batch))
restart = source_number("web/sim/sim_exports.cpp", r"fault\.restartMs = (\d+)")
stated = doc_number(r"leaves the line for (\d+(?:\.\d+)?) s", "the restart's pause")
expect("the restart's pause", stated, f"{restart / 1000:g}")
late = source_number("web/sim/sim_exports.cpp", r"fault\.lateMs = (\d+)")
stated = doc_number(r"answers the second data frame (\d+(?:\.\d+)?) s late", "the late reply's delay")
expect("the late reply's delay", stated, f"{late / 1000:g}")
vanish = source_number("web/sim/sim_exports.cpp", r"fault\.vanishAfter = (\d+) \* 1024")
expect("where the device is unplugged", doc_number(r"unplugged after (\d+) KiB", "where it is unplugged"), str(vanish))

for failure in failures:
    print(f"FAIL {failure}", file=sys.stderr)
if failures:
    sys.exit(1)
print("ok   docs/web.md states the site's sizes and the simulated device's figures as they are")
