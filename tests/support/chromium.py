"""Headless Chromium for the tests of the report pages: the page's DOM after the browser parsed
it, and a screenshot of it. Each call gets a profile of its own, so parallel tests never share
one, and the network is cut off, so a page that reaches out fails to show it."""

import os
import shutil
import subprocess
import tempfile

SCREENSHOTS = os.environ.get("QUILLMARK_SCREENSHOT_DIR", os.path.join(tempfile.gettempdir(),
                                                                      "quillmark-screenshots"))


def browser():
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    raise RuntimeError("no chromium on the PATH: scripts/install-deps.sh installs Debian's")


def _run(url, *options):
    with tempfile.TemporaryDirectory(prefix="quillmark-chromium-") as profile:
        command = [browser(), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                   "--no-first-run", "--user-data-dir=" + profile,
                   # Nothing but the file itself may load.
                   "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>",
                   *options, url]
        run = subprocess.run(command, capture_output=True, timeout=120, env=dict(
            os.environ, HOME=profile))
    if run.returncode != 0:
        raise RuntimeError("chromium failed (%d): %s" % (run.returncode, run.stderr.decode(errors="replace")[-2000:]))
    return run.stdout


def dump_dom(path):
    """The document as Chromium holds it after parsing `path`, serialised."""
    return _run("file://" + os.path.abspath(path), "--dump-dom").decode("utf-8")


def screenshot(path, name, width=1400, height=1000):
    """A PNG of the page at that window size, kept under SCREENSHOTS as `name`; its path."""
    os.makedirs(SCREENSHOTS, exist_ok=True)
    png = os.path.join(SCREENSHOTS, name)
    if os.path.exists(png):
        os.remove(png)
    _run("file://" + os.path.abspath(path), "--screenshot=" + png,
         "--window-size=%d,%d" % (width, height))
    with open(png, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n", png
    return png
