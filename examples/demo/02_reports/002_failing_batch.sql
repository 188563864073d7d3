-- Demo: the middle batch fails; the run logs it, counts it and goes on.
PRINT 'Antes da falha.'
GO
RAISERROR('Falha de demonstração: este lote é contado e ignorado.', 16, 1)
GO
PRINT 'Depois da falha.'
GO
