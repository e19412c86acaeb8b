"""Builds the zbnode package for pip (the PEP 517 and PEP 660 hooks).

The package is pure Python on the standard library, so a wheel is only a
zip of its modules and three metadata files; the readme pyproject.toml
names (README.md) is the body of METADATA. Doing that here keeps the
install free of build tools that would have to be downloaded first."""

import base64
import hashlib
import io
import os
import tarfile
import tomllib
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "zbnode"


def _project():
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _readme(project):
    """(file name, content type) of the readme the project names, or None."""
    readme = project.get("readme")
    if readme is None:
        return None
    if isinstance(readme, str):
        return readme, "text/markdown" if readme.lower().endswith(".md") else "text/plain"
    return readme["file"], readme.get("content-type", "text/plain")


def _metadata(project):
    """The METADATA (PKG-INFO) text; the readme, when named, is its body."""
    text = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nRequires-Python: %s\n"
            % (project["name"], project["version"], project["description"], project["requires-python"]))
    readme = _readme(project)
    if readme is None:
        return text
    with open(os.path.join(HERE, readme[0]), encoding="utf-8") as f:
        body = f.read()
    return text + "Description-Content-Type: %s\n\n%s" % (readme[1], body)


def _modules():
    """(path in the archive, file on disk) of every module of the package."""
    folder = os.path.join(HERE, PACKAGE)
    return [(PACKAGE + "/" + name, os.path.join(folder, name))
            for name in sorted(os.listdir(folder)) if name.endswith(".py")]


def _write_wheel(wheel_directory, members):
    """members: (path in the archive, bytes). Adds the metadata and RECORD."""
    project = _project()
    dist_info = "%s-%s.dist-info" % (project["name"], project["version"])
    members = members + [
        (dist_info + "/METADATA", _metadata(project).encode()),
        (dist_info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: build_backend\nRoot-Is-Purelib: true\n"
                               b"Tag: py3-none-any\n"),
    ]
    record = io.StringIO()
    for path, data in members:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.write("%s,sha256=%s,%d\n" % (path, digest, len(data)))
    record.write("%s/RECORD,,\n" % dist_info)
    members.append((dist_info + "/RECORD", record.getvalue().encode()))
    name = "%s-%s-py3-none-any.whl" % (project["name"], project["version"])
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as whl:
        for path, data in members:
            whl.writestr(path, data)
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    members = []
    for path, file in _modules():
        with open(file, "rb") as f:
            members.append((path, f.read()))
    return _write_wheel(wheel_directory, members)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file makes the checkout itself importable.
    return _write_wheel(wheel_directory, [(PACKAGE + ".pth", (HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = "%s-%s" % (project["name"], project["version"])
    files = [("pyproject.toml", os.path.join(HERE, "pyproject.toml")),
             ("build_backend.py", os.path.join(HERE, "build_backend.py"))] + _modules()
    readme = _readme(project)
    if readme is not None:
        files.append((readme[0], os.path.join(HERE, readme[0])))
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for path, file in files:
            tar.add(file, arcname=base + "/" + path)
        info = _metadata(project).encode()
        entry = tarfile.TarInfo(base + "/PKG-INFO")
        entry.size = len(info)
        tar.addfile(entry, io.BytesIO(info))
    return name
