"""Conformers of molecules with flexible rings, and conformer pools.

The compiled core is the extension module ``pluvo_base``.
"""
