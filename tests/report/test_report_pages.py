"""The report pages in a real browser: the run report `patch --report` writes against the test
server, and the fleet report the collection's action plugin writes, both with hostile names
(markup, quotes, accents, a 300-character server message). Chromium parses each page; the tests
read the DOM it made and keep a screenshot of each page."""

import html.parser
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "tds_server"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "ansible"))

import chromium  # noqa: E402
from tds_testkit import ServerProcess  # noqa: E402
from ansible_collections.quillmark.sqlserver.plugins.plugin_utils.fleet_report import (  # noqa: E402
    fleet_page)

PROGRAM = os.environ.get("QUILLMARK_EXECUTABLE", os.path.join(ROOT, "build", "bin", "quillmark"))
USER, PASSWORD = "deploy", "R3port-s3cret"
SET = 'Módulo "A"'
MARKUP = "<script>.sql"
QUOTED = "Ação & 'cotações'.sql"
# 300 characters the server sends back whole: markup, quotes, accents.
MESSAGE = ('Violação: <b>não</b> & "aspas" \'simples\' ' + "x" * 300)[:300]


class Dom(html.parser.HTMLParser):
    """What a reader sees of the page Chromium serialised: the title, the text of each element
    with an id, each table row's cells, and every element's name."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.title, self.ids, self.rows, self.tags, self.links = "", {}, [], set(), []
        self._open_ids, self._row, self._cell, self._in_title = [], None, None, False
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.add(tag)
        in_svg = any(open_tag == "svg" for open_tag, _ in self._open_ids)
        self._open_ids.append((tag, attrs.get("id")))
        if attrs.get("id"):
            self.ids[attrs["id"]] = ""
        if self._cell is not None:
            self._cell += " "  # a line of its own in the cell
        if tag == "title" and not in_svg:  # a picture's titles are its tooltips
            self._in_title = True
        elif tag == "tr":
            self._row = []
        elif tag == "td" and self._row is not None:
            self._cell = ""
        elif tag == "a":
            self.links.append(attrs.get("href"))

    def handle_endtag(self, tag):
        while self._open_ids:
            open_tag, _ = self._open_ids.pop()
            if open_tag == tag:
                break
        if tag == "title":
            self._in_title = False
        elif tag == "td" and self._row is not None and self._cell is not None:
            self._row.append(" ".join(self._cell.split()))
            self._cell = None
        elif tag == "tr" and self._row is not None:
            if self._row:
                self.rows.append(self._row)
            self._row = None

    def handle_data(self, data):
        if self._in_title:
            self.title += data
        if self._cell is not None:
            self._cell += data
        for _, element_id in self._open_ids:
            if element_id:
                self.ids[element_id] += data


def self_contained(test, page):
    """No script, nothing fetched: no element that loads or runs, no address outside the file."""
    with open(page, encoding="utf-8") as f:
        text = f.read()
    for pattern in (r"<script", r"<link", r"<img", r"<iframe", r"@import", r"url\(", r"src=",
                    r"https?:", r"\son[a-z]+="):
        test.assertIsNone(re.search(pattern, text, re.I), pattern)
    return text


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode("utf-8") if isinstance(data, str) else data)


class RunReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(user=USER, password=PASSWORD)
        cls.work = tempfile.TemporaryDirectory(prefix="quillmark-report-")
        cls.release = os.path.join(cls.work.name, "release")
        write(os.path.join(cls.release, "patch.ver"), "8\r\n")
        scripts = [(MARKUP, "select 1\r\n"),
                   (QUOTED, "print 'olá'\r\nGO\r\nraiserror('%s', 16, 1)\r\nGO\r\nselect 2\r\n"
                    % MESSAGE.replace("'", "''")),
                   ("s3.sql", "begin tran\r\nselect 3\r\n")]
        write(os.path.join(cls.release, SET + ".patch"), "".join(n + "\r\n" for n, _ in scripts))
        for name, text in scripts:
            write(os.path.join(cls.release, SET, name), text)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.work.cleanup()

    def patch(self, *extra, password=PASSWORD):
        env = dict(os.environ, QUILLMARK_PASSWORD=password)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        return subprocess.run(
            [PROGRAM, "patch", "--server", "127.0.0.1", "--port", str(self.server.port), "--user",
             USER, "--encrypt", "optional", "--dir", self.release, *extra],
            env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

    def page(self, name):
        return os.path.join(self.work.name, name)

    def test_1_hostile_names_show_as_text_with_the_facts_of_the_json(self):
        page = self.page("run.html")
        run = self.patch("--yes", "--json", "--report", page)
        self.assertEqual(run.returncode, 1, run.stderr)
        report = json.loads(run.stdout)
        text = self_contained(self, page)
        self.assertNotIn(PASSWORD, text)
        parsed = chromium.dump_dom(page)
        dom = Dom(parsed)
        self.assertEqual(dom.title, "Quillmark run report: dbVantorel on 127.0.0.1:%d" % self.server.port)
        self.assertNotIn("script", dom.tags, "a script's name became an element")
        self.assertNotIn("<b>não</b>", parsed, "a server message became markup")
        self.assertIn("&lt;b&gt;não&lt;/b&gt;", parsed)
        # One row per script of the document, in its order, with its result and batches.
        rows = [r for r in dom.rows if len(r) == 7]
        self.assertEqual([r[1] for r in rows], [SET] * 3)
        self.assertEqual([r[2].split(" ")[0] for r in rows], ["<script>.sql", "Ação", "s3.sql"])
        self.assertTrue(rows[1][2].startswith(QUOTED), rows[1])
        self.assertEqual([(r[3], r[4], r[5], r[6]) for r in rows],
                         [("new", "applied", "1", "0"), ("new", "applied", "3", "1"),
                          ("new", "not recorded", "1", "1")])
        self.assertEqual([s["result"] for s in report["scripts"]], ["applied", "applied", "unrecorded"])
        # The server's message whole, as text; and the error as the document has it.
        error = report["scripts"][1]["errors"][0]
        self.assertEqual(error["batch"], 2)
        self.assertIn(MESSAGE, error["error"])
        self.assertIn(" ".join(MESSAGE.split()), rows[1][2])
        self.assertIn("left a transaction open", rows[2][2])
        self.assertIn("server's last message: olá", rows[1][2])
        self.assertEqual(dom.ids["release"], "0 → 8")
        self.assertEqual(dom.ids["applied"], "2 / 3")
        self.assertEqual(dom.ids["failed"], "2")
        self.assertEqual(dom.ids["outcome"], "Finished with failed batches")
        self.assertIn("Total de erros: 2", dom.ids["ending"])
        # The log beside it: the lines the saved log file has.
        with open(report["logFile"], encoding="utf-8") as f:
            saved = [line for line in f.read().splitlines() if line]
        shown = dom.ids["log"].splitlines()
        self.assertIn(saved[-1], shown)
        self.assertIn("Total de erros: 2", dom.ids["log"])
        chromium.screenshot(page, "run-report.png", 1600, 1100)
        chromium.screenshot(page, "run-report-narrow.png", 900, 1400)

    def test_2_a_run_bound_to_a_plan_shows_its_identifier(self):
        env = dict(os.environ, QUILLMARK_PASSWORD=PASSWORD)
        plan = subprocess.run(
            [PROGRAM, "plan", "--server", "127.0.0.1", "--port", str(self.server.port), "--user",
             USER, "--encrypt", "optional", "--dir", self.release, "--json"],
            env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(plan.returncode, 0, plan.stderr)
        plan_id = json.loads(plan.stdout)["planId"]
        page = self.page("planned.html")
        run = self.patch("--yes", "--json", "--plan", plan_id, "--report", page)
        self.assertIn(run.returncode, (0, 1), run.stderr)
        self.assertEqual(json.loads(run.stdout)["plan"], plan_id)
        dom = Dom(chromium.dump_dom(page))
        self.assertEqual(dom.ids["plan"], plan_id)

    def test_3_a_refused_run_still_has_its_page_and_an_unwritable_one_refuses(self):
        page = self.page("refused.html")
        run = self.patch("--report", page)  # no --yes and no terminal
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertEqual(run.stdout, "", "without --json nothing on standard output")
        dom = Dom(chromium.dump_dom(page))
        self.assertEqual(dom.ids["outcome"], "Refused")
        self.assertIn("no terminal to answer the confirmations", dom.ids["ending"])

        page = self.page("bad-arguments.html")
        run = self.patch("--report", page, "--bogus")
        self.assertEqual(run.returncode, 2, run.stderr)
        dom = Dom(chromium.dump_dom(page))
        self.assertEqual(dom.ids["outcome"], "Refused")
        self.assertIn("unknown option --bogus", dom.ids["ending"])

        folder = self.page("a-folder")
        os.makedirs(folder, exist_ok=True)
        before = len(self.server.records("prelogin"))
        run = self.patch("--yes", "--json", "--report", folder)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn("quillmark: cannot write the report " + folder, run.stderr)
        self.assertEqual(json.loads(run.stdout)["reason"], "badReport")
        self.assertEqual(len(self.server.records("prelogin")), before, "nothing ran")


def fleet_records(count, hostile=True):
    groups = ("failed", "unreachable", "refused", "to run", "ran", "up to date")
    records = []
    for i in range(count):
        group = groups[i % len(groups)] if i < 12 else ("ran" if i % 5 else "failed")
        host = "db%03d" % i
        records.append(dict(
            host=host, server="sql%03d.example.internal:1433" % i, group=group,
            result={"ran": "finished", "failed": "finished: failedBatches", "refused":
                    "refused: planChanged", "to run": "would apply 3", "up to date": "up to date",
                    "unreachable": "failed: unreachable"}[group],
            before=12021, after=12022 if group == "ran" else 12021, applied=3 if group == "ran" else 0,
            failed=2 if group == "failed" else 0, plan="%064x" % (i * 7919),
            log="/results/%s/127.0.0.1_20270104102511.log" % host,
            report="/results/%s/127.0.0.1_20270104102511.html" % host,
            detail="unrecorded 002_rows.sql" if group == "failed" else "",
            at="2027-01-04 10:25:11"))
    if hostile:
        records[0].update(host="<script>alert(1)</script>", detail=MESSAGE)
        records[1].update(host='db "quoted" & ação', server="<b>srv</b>:1433")
    return records


class FleetReportTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="quillmark-fleet-report-")
        self.addCleanup(self.work.cleanup)

    def page(self, records, name):
        path = os.path.join(self.work.name, name)
        write(path, fleet_page(records, "/results"))
        return path

    def test_rows_are_grouped_by_outcome_and_names_stay_text(self):
        records = fleet_records(12)
        page = self.page(records, "report.html")
        self_contained(self, page)
        dom = Dom(chromium.dump_dom(page))
        self.assertEqual(dom.title, "Quillmark fleet report: 12 databases")
        self.assertNotIn("script", dom.tags)
        self.assertEqual({k: dom.ids["count-" + k] for k in ("failed", "ran", "up-to-date")},
                         {"failed": "2", "ran": "2", "up-to-date": "2"})
        # Grouped in the order of what needs a look first; in a group by host.
        groups = [k for k in ("failed", "unreachable", "refused", "to-run", "ran", "up-to-date")
                  if k in dom.ids]
        self.assertEqual(groups, ["failed", "unreachable", "refused", "to-run", "ran", "up-to-date"])
        hosts = [r[0] for r in dom.rows]
        self.assertEqual(hosts[:2], ["<script>alert(1)</script>", "db006"])
        self.assertIn('db "quoted" & ação', hosts)
        failed = dom.rows[0]
        self.assertEqual(failed[2], "12021 → 12021")
        self.assertEqual(failed[8], " ".join(MESSAGE.split()))
        ran = next(r for r in dom.rows if r[0] == "db004")
        self.assertEqual(ran[1:7], ["sql004.example.internal:1433", "12021 → 12022", "finished",
                                    "3", "0", "%064x" % (4 * 7919)])
        self.assertEqual(ran[7], "log · run report")
        self.assertIn("db004/127.0.0.1_20270104102511.html", dom.links)
        chromium.screenshot(page, "fleet-report-hostile.png", 1600, 1200)

    def test_two_hundred_databases_stay_under_a_megabyte(self):
        page = self.page(fleet_records(200, hostile=False), "report-200.html")
        self.assertLess(os.path.getsize(page), 1 << 20)
        dom = Dom(chromium.dump_dom(page))
        self.assertEqual(len(dom.rows), 200)
        self.assertEqual(sum(int(dom.ids["count-" + k]) for k in (
            "failed", "unreachable", "refused", "to-run", "ran", "up-to-date")), 200)


if __name__ == "__main__":
    unittest.main()
