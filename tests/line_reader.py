"""A child's output read line by line on a thread of its own, so that a test can wait for a
line without blocking on the pipe: `wait_for` takes lines until one holds the fragment, and
`lines` keeps every line taken so far."""

import queue
import threading
import time


class LineReader:
    def __init__(self, stream, timeout):
        self.lines = []
        self.eof = threading.Event()
        self._timeout = timeout
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for line in stream:
            self._queue.put(line.rstrip("\n"))
        self.eof.set()
        self._queue.put(None)

    def wait_for(self, fragment, timeout=None):
        deadline = time.monotonic() + (self._timeout if timeout is None else timeout)
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
            if fragment in line:
                return line
        raise AssertionError(f"no line with {fragment!r}; output so far:\n" + "\n".join(self.lines))

    def drain(self):
        """Takes what has come so far, without waiting. (A wait_for that met the end has
        already taken the end marker.)"""
        while True:
            try:
                line = self._queue.get_nowait()
            except queue.Empty:
                return
            if line is None:
                return
            self.lines.append(line)

    def join(self, timeout):
        self._reader.join(timeout=timeout)
