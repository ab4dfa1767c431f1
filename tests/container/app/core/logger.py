"""The host's logger module, as small as the profile store needs it."""

import logging
import sys


def get_logger(name):
    logging.basicConfig(stream=sys.stdout, level=logging.WARNING,
                        format="%(levelname)s %(name)s: %(message)s")
    return logging.getLogger(name)
