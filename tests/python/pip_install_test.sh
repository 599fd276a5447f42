#!/usr/bin/env bash
# The Python package installed with pip into a virtual environment, as for a program that runs
# in one: `pip install ./python` from a copy of the source folder (a build writes its own files
# beside the sources), offline, with the build backend Debian's python3-setuptools gives the
# environment (--system-site-packages --no-build-isolation: where the network is there, pip
# fetches the backend itself). The environment's python then imports its own copy and plays a
# tone over the build's library, found by its soname, on ALSA's null output.
#
# Usage: pip_install_test.sh PYTHON_SOURCE LIBRARY_DIR   (TONEBEEP_WORKER names the worker)
set -euo pipefail
source=$1 library_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp -r "$source" "$work/source"
rm -rf "$work/source/tonebeep/__pycache__"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation --disable-pip-version-check \
    "$work/source" || { echo "FAIL: pip could not install the package"; exit 1; }

printf 'pcm.!default { type null }\n' >"$work/asound.conf"
said=$(cd "$work" && env -u PYTHONPATH LD_LIBRARY_PATH="$library_dir" \
    ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$work/asound.conf" \
    "$work/venv/bin/python" - <<'PY'
import importlib.metadata, sys
import tonebeep
from tonebeep import winsound
print(tonebeep.__file__.startswith(sys.prefix), importlib.metadata.version("tonebeep"),
      tonebeep.library_version())
tonebeep.tone(440, 50)
winsound.Beep(880, 50)
PY
) || { echo "FAIL: the installed package did not play: $said"; exit 1; }
read -r own version library <<<"$said"
[ "$own" = True ] || { echo "FAIL: the package was not the environment's own"; exit 1; }
[ "$version" = "$library" ] ||
    { echo "FAIL: pip installed version $version over the library $library"; exit 1; }
echo "pip_install: the environment's own tonebeep $version played over the library $library"
