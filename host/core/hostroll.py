"""Stand-in for the host's site catalogue. QUOLVAT_HOSTROLL_FILE may name a JSON file
holding a list of site records; otherwise a small built-in list is used."""

import json
import os

_BUILTIN_SITES = [
    {"name": "example", "display_name": "Example", "login_url": "https://example.com/login",
     "home_url": "https://example.com/"},
    {"name": "example_org", "display_name": "Example Org", "login_url": "https://example.org/signin",
     "detect_url": "https://example.org/account"},
    {"name": "example_net", "display_name": "Example Net", "home_url": "https://example.net/"},
]


class Hostroll:
    def __init__(self, sites):
        self._sites = sites

    def list_sites(self):
        return list(self._sites)


def get_hostroll() -> Hostroll:
    path = os.environ.get("QUOLVAT_HOSTROLL_FILE")
    if path:
        with open(path, encoding="utf-8") as f:
            return Hostroll(json.load(f))
    return Hostroll(_BUILTIN_SITES)
