"""Molecular topology and small utilities used by the conformer pools of ``pluvo_base``."""
