"""The collection as users get it: `ansible-galaxy collection build` makes the tarball and
`ansible-galaxy collection install` puts it into a collections path of the test run's own, so
that the tests drive what users install, not the source tree."""

import atexit
import functools
import glob
import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SOURCE = os.path.join(ROOT, "ansible", "ansible_collections", "quillmark", "sqlserver")


def build_and_install(work):
    """Builds the tarball into `work` and installs it into `work`/collections; returns the
    tarball and the collections path (what ANSIBLE_COLLECTIONS_PATH names)."""
    env = dict(os.environ, ANSIBLE_HOME=os.path.join(work, "ansible-home"), ANSIBLE_NOCOLOR="1")
    env.pop("ANSIBLE_COLLECTIONS_PATH", None)
    subprocess.run(["ansible-galaxy", "collection", "build", "--output-path", work, SOURCE],
                   env=env, check=True, capture_output=True, text=True, timeout=120)
    tarballs = glob.glob(os.path.join(work, "quillmark-sqlserver-*.tar.gz"))
    assert len(tarballs) == 1, tarballs
    path = os.path.join(work, "collections")
    subprocess.run(["ansible-galaxy", "collection", "install", "--offline", "-p", path, tarballs[0]],
                   env=env, check=True, capture_output=True, text=True, timeout=120)
    installed = os.path.join(path, "ansible_collections", "quillmark", "sqlserver")
    assert os.path.isfile(os.path.join(installed, "MANIFEST.json")), installed
    return tarballs[0], path


@functools.lru_cache(maxsize=None)
def collections_path():
    """The installed collection's collections path, made once per test process."""
    work = tempfile.mkdtemp(prefix="quillmark-collection-")
    atexit.register(shutil.rmtree, work, True)
    return build_and_install(work)[1]
