#!/usr/bin/env python3
"""Checks that the server's includes go one way: each folder of src/ includes
only its own headers, the layers below it and the plugin API; the plugin API
and the modules include nothing of the server but the plugin API.

  check_layers.py SERVER_DIR
"""
import pathlib
import re
import sys

# What each folder may include, besides itself and include/vora_chat_host.
BELOW = {
    "src/common": set(),
    "src/http": {"common"},
    "src/conversations": {"common"},
    "src/config_sync": {"common"},
    "src/chat": {"common", "config_sync"},
    "src/api": {"common", "http", "chat", "conversations", "config_sync"},
    "src/process": {"common"},
    "src/plugin_api": set(),
}
LAYERS = {"common", "http", "conversations", "config_sync", "chat", "api", "process"}

server = pathlib.Path(sys.argv[1])
faults = []
for path in sorted(server.rglob("*")):
    if path.suffix not in (".hpp", ".cpp") or "tests" in path.relative_to(server).parts:
        continue
    relative = path.relative_to(server)
    folder = "/".join(relative.parts[:2])
    for line_number, line in enumerate(path.read_text().splitlines(), 1):
        match = re.match(r'#include "([^"]+)"', line)
        if not match:
            continue
        included = match.group(1)
        top = included.split("/")[0] if "/" in included else None
        if top in ("vora_plugin", "vora_chat_host"):
            continue
        where = f"{relative}:{line_number}: includes {included}"
        if relative.parts[0] == "include":
            faults.append(f"{where}: the plugin API includes only the plugin API and vora_plugin")
        elif relative.parts[0] == "plugins":
            if top is not None:
                faults.append(f"{where}: a module includes only its own files and the plugin API")
        elif relative == pathlib.Path("src/main.cpp"):
            continue
        elif folder in BELOW:
            own = folder.split("/")[1]
            if top not in BELOW[folder] | {own} and not (top is None and included == "embedded_data.hpp"):
                faults.append(f"{where}: {folder} may include {sorted(BELOW[folder] | {own})}")
        else:
            faults.append(f"{where}: {folder} is not a known layer")

for fault in faults:
    print(fault)
if faults:
    sys.exit(1)
print(f"layers: the includes of {server} go one way")
