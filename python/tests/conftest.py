"""Shared fixtures: the sample and corpus profiles and the built programs."""
import glob
import os

import pytest

import icc_colour

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("ICC_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
SAMPLES = os.path.join(SOURCE, "samples")
CORPUS = "/usr/share/color/icc"


def _bin_dir():
    if os.environ.get("ICC_BIN_DIR"):
        return os.environ["ICC_BIN_DIR"]
    from icc_colour._paths import BIN_DIR
    return BIN_DIR


BIN = _bin_dir()


def program(name):
    path = os.path.join(BIN, name)
    if not os.access(path, os.X_OK):
        pytest.skip(f"{name} is not built in {BIN}")
    return path


def sample(name):
    return os.path.join(SAMPLES, name)


def corpus(name):
    path = os.path.join(CORPUS, name)
    if not os.path.exists(path):
        pytest.skip(f"corpus profile {path} absent (apt-get install icc-profiles-free libgs-common colord-data)")
    return path


def corpus_profiles():
    """Every readable profile of the corpus packages (empty when absent)."""
    found = []
    for path in sorted(glob.glob(os.path.join(CORPUS, "**", "*.ic[cm]"), recursive=True)):
        try:
            icc_colour.Profile(path)
        except icc_colour.IccError:
            continue
        found.append(path)
    return found


@pytest.fixture(scope="session")
def srgb():
    return icc_colour.Profile(sample("sample_srgb.icc"))


@pytest.fixture(scope="session")
def cmyk():
    return icc_colour.Profile(sample("sample_cmyk.icc"))


@pytest.fixture(scope="session")
def gray():
    return icc_colour.Profile(sample("sample_gray.icc"))
