"""A classifier of colours with one hidden layer, trained by gradient descent."""

import numpy as np

HIDDEN_UNITS = 16


class Network:
    def __init__(self, layers):
        """`layers` holds the weights and the bias of the hidden layer, then those of the output."""
        self.layers = [np.asarray(layer, np.float32) for layer in layers]

    @classmethod
    def random(cls, classes, random):
        hidden, output = random.normal(0, 0.5, (3, HIDDEN_UNITS)), random.normal(0, 0.1, (HIDDEN_UNITS, classes))
        return cls([hidden, np.zeros(HIDDEN_UNITS), output, np.zeros(classes)])

    def predict(self, colours):
        """Each colour's chance of being of each class."""
        return self._forward(colours)[-1]

    def learn(self, colours, classes, rate):
        """Takes one step, and returns the cross-entropy before it."""
        inputs, hidden, chances = self._forward(colours)
        truth = np.eye(chances.shape[1], dtype=np.float32)[classes]
        output_error = (chances - truth) / len(classes)
        hidden_error = output_error @ self.layers[2].T * (hidden > 0)
        gradients = [inputs.T @ hidden_error, hidden_error.sum(0), hidden.T @ output_error, output_error.sum(0)]
        for layer, gradient in zip(self.layers, gradients):
            layer -= rate * gradient
        return float(-np.log((chances * truth).sum(1) + 1e-9).mean())

    def _forward(self, colours):
        inputs = colours.astype(np.float32) / 64 - 2
        hidden = np.maximum(inputs @ self.layers[0] + self.layers[1], 0)
        scores = hidden @ self.layers[2] + self.layers[3]
        odds = np.exp(scores - scores.max(1, keepdims=True))
        return inputs, hidden, odds / odds.sum(1, keepdims=True)
