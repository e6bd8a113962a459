"""Output folders compared as a user would: the names of every file below them, and their bytes."""

import filecmp
import os


def files_below(folder):
    """Every file below Folder, named relative to it."""
    return {os.path.relpath(os.path.join(d, f), folder)
            for d, _, names in os.walk(folder) for f in names}


def same_folders(left, right):
    """What differs between the two folders, or None."""
    on_left, on_right = files_below(left), files_below(right)
    if on_left != on_right:
        return "files %s against %s" % (sorted(on_left - on_right)[:3],
                                        sorted(on_right - on_left)[:3])
    for name in sorted(on_left):
        if not filecmp.cmp(os.path.join(left, name), os.path.join(right, name), shallow=False):
            return name + " differs"
    return None
