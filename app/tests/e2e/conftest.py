# Fixtures of the end-to-end tests; tests in other folders import them from the harness.
from harness.corvane import installations  # noqa: F401
