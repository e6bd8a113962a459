"""Runs of the command line that the suites stop midway or cut in parts."""

import os
import shutil
import signal
import subprocess
import time

from folders import same_folders


def kill_when(command, marker):
    """Starts Command and kills it with SIGKILL once the file Marker exists (or it has ended)."""
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while child.poll() is None and not os.path.exists(marker):
        time.sleep(0.001)
    child.send_signal(signal.SIGKILL)
    child.wait()


def parts_problem(cli, cut, source, one, folder, *options):
    """Why four parts of Source, cut in reverse order by Cut(source, folder, *options) into Folder
    and gathered by Cli, do not give the folder One; None when they do."""
    shutil.rmtree(folder, ignore_errors=True)
    for part in (3, 2, 1, 0):
        result = cut(source, folder, *options, "--part", "%d/4" % part)
        if result.returncode != 0:
            return "part %d: %s" % (part, result.stderr.strip())
    gather = subprocess.run([cli, "--gather", "-o", folder], capture_output=True, text=True)
    if gather.returncode != 0:
        return "gather: " + gather.stderr.strip()
    difference = same_folders(one, folder)
    return None if difference is None else "parts: " + difference


def resume_problem(cli, source, folder, marker, one, *options):
    """Why a cut of Source into Folder with Options, killed once the file Marker exists and then
    run again with --resume, does not give the folder One; None when it does."""
    shutil.rmtree(folder, ignore_errors=True)
    kill_when([cli, "-q", "-j", "1", *options, "-o", folder, source], os.path.join(folder, marker))
    result = subprocess.run([cli, "-q", "--resume", *options, "-o", folder, source],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return "resume: " + result.stderr.strip()
    difference = same_folders(one, folder)
    return None if difference is None else "resumed: " + difference
