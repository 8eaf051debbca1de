"""Native computation layer for molecular-dynamics trajectory analysis."""
