"""The host's site catalogue: no preset sites."""


class _Hostroll:
    def list_sites(self):
        return []


def get_hostroll():
    return _Hostroll()
