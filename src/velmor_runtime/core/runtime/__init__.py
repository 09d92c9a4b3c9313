"""Runtime services: waiters, spendrail, spawn, faultsort, policy and tokens."""
