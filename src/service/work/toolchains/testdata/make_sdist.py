# Writes the source distribution of a package "brindellhook" 1.0 into the
# folder given as the first argument. Its build backend lives in the archive
# itself and, as soon as an installer loads it, writes the file named by the
# second argument: the skill environment tests see from it whether package
# code ran. The backend then builds a plain one-module wheel.
import io
import sys
import tarfile

marker = sys.argv[2]

backend = f'''import base64, hashlib, os, zipfile

open({marker!r}, "w").write("package code ran\\n")

NAME = "brindellhook-1.0"
FILES = {{
    "brindellhook/__init__.py": "VALUE = 7\\n",
    NAME + ".dist-info/METADATA": "Metadata-Version: 2.1\\nName: brindellhook\\nVersion: 1.0\\n",
    NAME + ".dist-info/WHEEL": "Wheel-Version: 1.0\\nGenerator: brindell-test\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n",
}}


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = dict(FILES)
    record = ""
    for name, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record += f"{{name}},sha256={{digest}},{{len(text.encode())}}\\n"
    files[NAME + ".dist-info/RECORD"] = record + NAME + ".dist-info/RECORD,,\\n"
    wheel = "brindellhook-1.0-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w") as out:
        for name, text in files.items():
            out.writestr(name, text)
    return wheel
'''

files = {
    "brindellhook-1.0/PKG-INFO": "Metadata-Version: 2.1\nName: brindellhook\nVersion: 1.0\n",
    "brindellhook-1.0/pyproject.toml": '[build-system]\nrequires = []\nbuild-backend = "hookbackend"\nbackend-path = ["."]\n',
    "brindellhook-1.0/hookbackend.py": backend,
}
with tarfile.open(sys.argv[1] + "/brindellhook-1.0.tar.gz", "w:gz") as archive:
    for name, text in files.items():
        data = text.encode()
        info = tarfile.TarInfo(name)
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
