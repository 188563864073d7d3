"""Random batch texts built from the grammar's pieces and from comment, string and space
fragments: wherever the program reads a batch as only session options, or as a transaction
opened before anything else, the test server's own scanner and parser must read the same
statements. Anything else the program must call Other. Usage: PROBE [COUNT]; QUILLMARK_SEED
repeats a run."""

import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tds_server"))
from tds_sql import SqlError, SyntaxFault, parse_batch  # noqa: E402

PROBE = None
COUNT = 20000

GRAMMAR = ["set nocount on", "SET XACT_ABORT OFF", "set ansi_nulls, quoted_identifier on",
           "set transaction isolation level read committed", "set lock_timeout -1",
           "set deadlock_priority low", "begin tran", "BEGIN TRANSACTION", ";"]
STATEMENTS = ["insert into t values (1)", "select 1", "exec('commit')", "save tran s",
              "set @v = 1", "commit", "begin try", "set noexec on", "print 'x'"]
FRAGMENTS = ["/*", "*/", "--", "'", "''", '"', "[", "]", "N'", "\r\n", "\n", "\r", " ", "\t",
             "\u00a0", "\u2003", "\x0c", "x", "@", "-", "/* note */", "-- note\n"]


def fragments_text(rng):
    """Pieces and fragments side by side: stray marks, quotes and spaces anywhere."""
    parts = []
    for _ in range(rng.randint(1, 9)):
        pool = rng.choice((GRAMMAR, GRAMMAR, STATEMENTS, FRAGMENTS, FRAGMENTS))
        parts.append(rng.choice(pool))
        parts.append(rng.choice((" ", "\r\n", "", "\n")))
    return "".join(parts)


def comment(rng, depth=0):
    """A comment the server reads whole: block comments nest, and hold statements, line
    comment marks, quotes and line ends; a line comment may hold block marks and a lone CR."""
    if rng.random() < 0.4:
        inside = rng.choice(("", " x", "*/", "/*", " */ set nocount on", "\r", "'", " begin tran"))
        return "--" + inside + rng.choice(("\n", "\r\n"))
    parts = ["/*"]
    for _ in range(rng.randint(0, 4)):
        if depth < 3 and rng.random() < 0.35:
            parts.append(comment(rng, depth + 1) if rng.random() < 0.8 else "/*x*/")
        else:
            parts.append(rng.choice((" ", "\r\n", "--", "-- ", "'", "x", "set nocount on",
                                     "begin tran", "insert into t values (1)", ";")))
    parts.append("*/")
    return "".join(parts)


def commented_text(rng):
    """Statements the server compiles, with comments of every kind between them."""
    parts = []
    for _ in range(rng.randint(1, 7)):
        kind = rng.random()
        if kind < 0.35:
            parts.append(comment(rng))
        elif kind < 0.75:
            parts.append(rng.choice(GRAMMAR))
        else:
            parts.append(rng.choice(("insert into t values (1)", "select 1", "commit", "print 'x'")))
        parts.append(rng.choice((" ", "\r\n", "\n")))
    return "".join(parts)


def random_text(rng):
    return fragments_text(rng) if rng.random() < 0.5 else commented_text(rng)


def server_reading(text):
    """The shape of what the test server runs: S, T, None when it runs anything else first, or
    "nothing" for a batch it does not compile (it then runs none of it, as SQL Server does)."""
    try:
        stmts = parse_batch(text)
    except (SyntaxFault, SqlError):
        return "nothing"
    for stmt in stmts:
        if stmt[0] == "set":
            continue
        return "T" if stmt[0] == "begin_tran" else None
    return "S"


class BatchShapeAgainstTheServer(unittest.TestCase):
    def test_the_program_never_judges_a_batch_the_server_reads_otherwise(self):
        seed = int(os.environ.get("QUILLMARK_SEED", random.randrange(1 << 30)))
        rng = random.Random(seed)
        texts = [random_text(rng) for _ in range(COUNT)]
        data = b"".join(t.encode("utf-8") + b"\0" for t in texts)
        shapes = subprocess.run([PROBE], input=data, stdout=subprocess.PIPE, check=True).stdout.split()
        self.assertEqual(len(shapes), len(texts))
        judged = 0
        for text, shape in zip(texts, shapes):
            shape = shape.decode()
            if shape == "O":
                continue
            server = server_reading(text)
            if server == "nothing":
                continue  # nothing runs; the reply then shows no begin either
            judged += 1
            self.assertEqual(server, shape, "seed %d: the program reads %s in %r" % (seed, shape, text))
        # The texts must reach the grammar's verdicts, on batches that run, often enough to mean
        # something.
        self.assertGreater(judged, COUNT // 100, "seed %d" % seed)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    if len(sys.argv) > 1 and sys.argv[1].isdigit():
        COUNT = int(sys.argv.pop(1))
    unittest.main()
