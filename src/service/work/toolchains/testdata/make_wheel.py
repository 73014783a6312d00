# Writes the wheel of a one-module package "brindelltiny" 1.0 (VALUE = 42)
# into the folder given as the first argument, for the skill environment tests.
import base64
import hashlib
import sys
import zipfile

files = {
    "brindelltiny/__init__.py": "VALUE = 42\n",
    "brindelltiny-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: brindelltiny\nVersion: 1.0\n",
    "brindelltiny-1.0.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: brindell-test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = ""
for name, text in files.items():
    digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
    record += f"{name},sha256={digest},{len(text.encode())}\n"
record += "brindelltiny-1.0.dist-info/RECORD,,\n"
files["brindelltiny-1.0.dist-info/RECORD"] = record
with zipfile.ZipFile(sys.argv[1] + "/brindelltiny-1.0-py3-none-any.whl", "w") as wheel:
    for name, text in files.items():
        wheel.writestr(name, text)
