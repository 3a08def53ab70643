"""Status lines and regular-expression matches for the conformer pools."""
import re


def py_print(text):
    """Print one status line."""
    print(text, flush=True)


def get_matches(pattern, text):
    """The matched texts of ``pattern`` in ``text``, in order.

    ASCII matching: ``\\d`` is 0-9 only, so a non-ASCII digit never reaches a number parser.
    """
    return [match.group(0) for match in re.finditer(pattern, text, flags=re.ASCII)]
