"""Python helpers of the pluvo package."""
