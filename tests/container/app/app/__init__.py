"""A small host application for the container scenarios."""
