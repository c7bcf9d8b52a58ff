"""A short run of the differential fuzzing machine (``make fuzz`` runs it long)."""

from differential import run_alone


def test_module_agrees_with_the_model():
    counts = run_alone(ops=1500, steps=60)
    assert counts["divergences"] == []
    assert counts["operations"] >= 1500
